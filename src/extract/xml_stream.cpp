/*
 * Pushes the bytes of a ZIP entry through expat and turns its callbacks into calls on an
 * XmlHandler. The handler runs inside feed(), so its effects are in place when feed() returns.
 * Stream and handler point at each other: a handler's fail() or stop() goes through the stream to
 * Impl::halt, which sets the stopped flag that the callbacks, feed() and feed_xml_piece check. The
 * handler must therefore outlive the stream.
 */
#include "extract/xml_stream.h"

#include <expat.h>

#include <cstring>

#include "extract/zip_archive.h"

namespace vantorel::extract {

namespace {

// U+0001 is not a legal XML 1.0 character, so it cannot be confused with part of a URI or name.
constexpr char kNsSeparator = '\x01';

// Splits expat's "uri\x01local" form.
std::pair<std::string_view, std::string_view> split_name(const char* name) {
    std::string_view n(name);
    size_t at = n.find(kNsSeparator);
    // A name in no namespace comes without the separator: "row" gives {"", "row"}, "urn:x\x01row"
    // gives {"urn:x", "row"}.
    if (at == std::string_view::npos) return {std::string_view(), n};
    return {n.substr(0, at), n.substr(at + 1)};
}

}  // namespace

// Works on raw prefixed names, unlike split_name. It cuts at the first colon, so "a:b:c" gives
// "b:c".
std::string_view local_part(std::string_view qualified) {
    size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::optional<std::string_view> XmlAttributes::get(std::string_view local) const {
    // Expat passes names and values alternately, ended by a null name, hence the step of two.
    for (const char** a = raw_; a[0] != nullptr; a += 2) {
        if (split_name(a[0]).second == local) return std::string_view(a[1]);
    }
    return std::nullopt;
}

std::optional<std::string_view> XmlAttributes::get_qualified(std::string_view local) const {
    for (const char** a = raw_; a[0] != nullptr; a += 2) {
        auto [ns, name] = split_name(a[0]);
        // Unprefixed attributes have no namespace, so with id="7" r:id="rId1" this returns "rId1",
        // where get("id") returns "7".
        if (!ns.empty() && name == local) return std::string_view(a[1]);
    }
    return std::nullopt;
}

void XmlHandler::fail(Error error) {
    if (stream_ != nullptr) stream_->fail(std::move(error));
}

void XmlHandler::stop() {
    if (stream_ != nullptr) stream_->stop();
}

struct XmlStream::Impl {
    struct ParserFree {
        void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
    };
    std::unique_ptr<XML_ParserStruct, ParserFree> parser;
    XmlHandler* handler = nullptr;
    size_t depth = 0;
    bool stopped = false;  // early end wanted by the handler, or an error
    std::optional<Error> error;

    // The first reason wins, since later calls return at once. XML_FALSE makes the stop final:
    // XML_Parse then reports failure, and feed() uses stopped to tell this from a syntax error.
    void halt(std::optional<Error> why) {
        if (stopped) return;
        stopped = true;
        error = std::move(why);
        XML_StopParser(parser.get(), XML_FALSE);
    }

    static void on_start(void* self, const char* name, const char** attrs) {
        auto* impl = static_cast<Impl*>(self);
        // Expat may still deliver some callbacks after XML_StopParser, and the handler must not
        // see them.
        if (impl->stopped) return;
        // The root counts as 1, so 256 levels pass and the 257th is refused before the handler
        // sees it.
        if (++impl->depth > kMaxXmlDepth) {
            impl->halt(make_error("XML nested deeper than {} elements", kMaxXmlDepth));
            return;
        }
        auto [ns, local] = split_name(name);
        impl->handler->start(ns, local, XmlAttributes(attrs));
    }
    static void on_end(void* self, const char* name) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->stopped) return;
        --impl->depth;
        auto [ns, local] = split_name(name);
        impl->handler->end(ns, local);
    }
    static void on_text(void* self, const char* data, int len) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->stopped) return;
        impl->handler->text(std::string_view(data, static_cast<size_t>(len)));
    }
    static void on_doctype(void* self, const char*, const char*, const char*, int) {
        // Office parts never carry a DTD; refusing it keeps entity expansion out entirely.
        static_cast<Impl*>(self)->halt(Error("XML document type declarations are not allowed"));
    }
};

XmlStream::XmlStream(XmlHandler& handler) : impl_(std::make_unique<Impl>()) {
    impl_->parser.reset(XML_ParserCreateNS("UTF-8", kNsSeparator));
    impl_->handler = &handler;
    handler.stream_ = this;
    XML_Parser p = impl_->parser.get();
    // The callbacks receive this pointer as self; Impl lives on the heap, so its address holds for
    // the life of the stream.
    XML_SetUserData(p, impl_.get());
    XML_SetElementHandler(p, &Impl::on_start, &Impl::on_end);
    XML_SetCharacterDataHandler(p, &Impl::on_text);
    XML_SetStartDoctypeDeclHandler(p, &Impl::on_doctype);
}

XmlStream::~XmlStream() {
    // A newer stream may have attached itself to the same handler, and its pointer must be left
    // alone.
    if (impl_->handler != nullptr && impl_->handler->stream_ == this) {
        impl_->handler->stream_ = nullptr;
    }
}

void XmlStream::fail(Error error) {
    impl_->halt(std::move(error));
}
void XmlStream::stop() {
    impl_->halt(std::nullopt);
}
bool XmlStream::stopped() const {
    return impl_->stopped;
}

Status XmlStream::feed(std::string_view bytes, bool last) {
    // The constructor cannot return a Status, so a failure to create the parser surfaces here.
    if (impl_->parser == nullptr) return Error("cannot create an XML parser");
    if (impl_->stopped) {
        if (impl_->error) return *impl_->error;
        return {};
    }
    XML_Parser p = impl_->parser.get();
    // Feed in pieces that fit expat's int length.
    constexpr size_t kMaxPiece = 1 << 30;
    // The body runs at least once, so an empty last piece still reaches XML_Parse and closes the
    // document, which exposes a truncated one.
    do {
        size_t n = std::min(bytes.size(), kMaxPiece);
        // Only the slice that uses up the input may be final: 1.5 GiB with last set goes as 1 GiB
        // not final, then 0.5 GiB final.
        bool final_piece = last && n == bytes.size();
        if (XML_Parse(p, bytes.data(), static_cast<int>(n), final_piece ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            // The failure came from halt(): either its error is returned, or the handler wanted no
            // more and the result is success.
            if (impl_->stopped) {
                if (impl_->error) return *impl_->error;
                return {};
            }
            // Records the syntax error so that later calls return it without touching the parser
            // again.
            impl_->stopped = true;
            impl_->error = make_error("XML error at line {}: {}", XML_GetCurrentLineNumber(p),
                                      XML_ErrorString(XML_GetErrorCode(p)));
            return *impl_->error;
        }
        bytes.remove_prefix(n);
    } while (!bytes.empty());
    return {};
}

Status feed_xml_piece(ZipEntry& entry, XmlStream& stream, bool& done) {
    char buf[1 << 16];
    // If reading or feeding fails, the function returns before done is set, so the caller must end
    // its loop on the error.
    VANTOREL_ASSIGN_OR_RETURN(size_t n, entry.read(buf, sizeof buf));
    // A read of zero bytes marks the end of the entry and becomes the final, empty feed.
    VANTOREL_TRY(stream.feed(std::string_view(buf, n), n == 0));
    done = n == 0 || stream.stopped();
    return {};
}

Status parse_xml_entry(ZipEntry& entry, XmlHandler& handler) {
    // The stream lives only for this call, and its destructor detaches the handler on success and
    // error alike.
    XmlStream stream(handler);
    bool done = false;
    while (!done) VANTOREL_TRY(feed_xml_piece(entry, stream, done));
    return {};
}

}  // namespace vantorel::extract
