/*
 * Opens compound files, reads their streams and builds the records returned when a file's content
 * cannot be used. Problems with the content are mostly logged at debug level and turned into a
 * missing value, partial bytes or a placeholder, so one damaged file still yields a result. For a
 * file whose extension does not match its content, `disguise` tells the container from the leading
 * bytes, and `extract_disguised_ooxml` runs the given reader and ends in either `placeholder` or
 * `stamped`.
 */
#include "extract/ole2_common.h"

#include "core/logging.h"
#include "extract/input_file.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"

namespace vantorel::extract::ole2 {

namespace {
constexpr const char* kOle2CommonLogTarget = "app_lib::extract";
}  // namespace

Result<std::optional<CompoundFile>> open(const std::filesystem::path& path) {
    VANTOREL_ASSIGN_OR_RETURN(RegularFile opened, open_input_file(path));
    auto file = CompoundFile::from_file(std::move(opened.fd));
    if (!file.ok()) {
        VLOG_DEBUG(kOle2CommonLogTarget, "[extract] {}: not a readable compound file: {}",
                   path.string(), file.error().message());
        return std::optional<CompoundFile>();
    }
    return std::optional<CompoundFile>(std::move(file).value());
}

// An absent value and an empty string differ here: the first means there is no such stream, the
// second a stream that gave no bytes. A partial read is visible only in the log, so callers must
// cope with data cut off at any point.
std::optional<std::string> read_stream(const CompoundFile& file, std::string_view stream_path) {
    auto entry = file.find(stream_path);
    if (!entry || entry->is_storage) return std::nullopt;
    std::string out;
    if (Status st = file.read_into(*entry, kMaxStreamBytes, out); !st.ok()) {
        VLOG_DEBUG(kOle2CommonLogTarget, "[extract] stream {} read {} bytes, then: {}", stream_path,
                   out.size(), st.error().message());
    }
    return out;
}

std::string name_text(const std::filesystem::path& path) {
    return name_only(path).text;
}

ExtractedContent placeholder(const std::filesystem::path& path, std::string_view format,
                             std::string_view reason) {
    VLOG_DEBUG(kOle2CommonLogTarget, "[extract] {}: {}; indexed by name only", path.string(),
               reason);
    // Only the name-based content is kept from this call; its metadata is replaced as a whole
    // below.
    ExtractedContent content = name_only_with_type(path, "unsupported", format);
    Json meta = kind_metadata("unsupported", format);
    meta["reason"] = std::string(reason);
    meta["extractor_version"] = kExtractorVersion;
    content.metadata = sorted_keys(std::move(meta));
    return content;
}

ExtractedContent stamped(ExtractedContent content, std::string_view format,
                         std::string_view container) {
    // Metadata that is not a JSON object is dropped, since keys could not be added to it. The old
    // object is moved out here and put back after the stamp, which overwrites an earlier "format"
    // or "container".
    Json meta = content.metadata && content.metadata->is_object() ? std::move(*content.metadata)
                                                                  : Json::object();
    meta["format"] = std::string(format);
    meta["container"] = std::string(container);
    meta["extractor_version"] = kExtractorVersion;
    content.metadata = sorted_keys(std::move(meta));
    return content;
}

Container disguise(const std::filesystem::path& path) {
    auto file = InputFile::open(path);
    if (!file.ok()) return Container::Other;
    char head[8];
    auto got = file->read_fully(head, sizeof head);
    if (!got.ok()) return Container::Other;
    const size_t used = *got;
    const std::string_view bytes(head, used);
    if (used < 4) return Container::Other;
    if (bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return Container::Zip;
    // The RTF mark is five bytes long, so a four-byte file can still be Zip but not Rtf.
    if (used > 4 && bytes.substr(0, 5) == "{\\rtf") return Container::Rtf;
    return Container::Other;
}

Result<ExtractedContent> extract_disguised_ooxml(const std::filesystem::path& path,
                                                 std::string_view format,
                                                 std::string_view container, Reader reader,
                                                 const ExtractOptions& options) {
    auto content = reader(path, options);
    if (!content.ok()) {
        // The reader may have failed because the caller asked it to stop. Checking first returns
        // that stop as an error; otherwise an interrupted file would be recorded as a damaged one.
        VANTOREL_TRY(options.check());
        return placeholder(path, format, "damaged zip: " + content.error().message());
    }
    if (trim_white_space(content->text).empty())
        return placeholder(path, format, "zip without a document inside");
    return stamped(std::move(content).value(), format, container);
}

}  // namespace vantorel::extract::ole2
