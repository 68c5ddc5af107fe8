// A streaming XML reader over expat for the parts of outside files that need real parsing
// (workbook, sheet, shared-string and style parts). Element names are split into namespace URI
// and local name; nesting is bounded and document type declarations are refused, so no input can
// recurse without end or expand entities. One parser per document; one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel::extract {

class ZipEntry;

// Elements nested deeper than this make the document an error.
inline constexpr size_t kMaxXmlDepth = 256;

// The attributes of one start tag, as expat hands them over (valid during the callback only).
class XmlAttributes {
  public:
    explicit XmlAttributes(const char** raw) : raw_(raw) {}
    // Value of the first attribute with this local name, in any namespace.
    std::optional<std::string_view> get(std::string_view local) const;
    // Value of the attribute with this local name that has a namespace (as r:id does).
    std::optional<std::string_view> get_qualified(std::string_view local) const;

  private:
    const char** raw_;
};

class XmlStream;

class XmlHandler {
  public:
    virtual ~XmlHandler() = default;
    // `ns` is the namespace URI (empty for none), `local` the name without its prefix.
    virtual void start(std::string_view ns, std::string_view local, const XmlAttributes& attrs) = 0;
    virtual void end(std::string_view ns, std::string_view local) = 0;
    // Character data, possibly split over several calls; entities already decoded.
    virtual void text(std::string_view data) = 0;

  protected:
    // Ends parsing with an error (a malformed value the handler met).
    void fail(Error error);
    // Ends parsing early without an error (the handler has what it needs).
    void stop();

  private:
    friend class XmlStream;
    XmlStream* stream_ = nullptr;  // the stream currently feeding this handler
};

class XmlStream {
  public:
    explicit XmlStream(XmlHandler& handler);
    ~XmlStream();
    XmlStream(const XmlStream&) = delete;
    XmlStream& operator=(const XmlStream&) = delete;

    // Parses the next piece of the document; `last` marks its end. After an error every
    // further call returns the same error.
    Status feed(std::string_view bytes, bool last);
    // True once parsing has ended early (`XmlHandler::stop`) or with an error.
    bool stopped() const;

  private:
    friend class XmlHandler;
    void fail(Error error);
    void stop();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Parses a whole ZIP entry through `handler`, in pieces; stops early when the handler does.
Status parse_xml_entry(ZipEntry& entry, XmlHandler& handler);

// Reads the next piece of an entry (at most 64 KiB) into the stream; `done` becomes true at the
// entry's end or when parsing has stopped.
Status feed_xml_piece(ZipEntry& entry, XmlStream& stream, bool& done);

// Splits "prefix:name" and returns "name".
std::string_view local_part(std::string_view qualified);

}  // namespace vantorel::extract
