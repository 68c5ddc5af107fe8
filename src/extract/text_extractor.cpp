/*
 * Chooses a reader for a path and returns its content with the text held to a size limit.
 * `entry_for` makes the choice from constant tables, both for `extract_with_metadata` and for
 * callers that only want the reader's name. Plain text is read with the limit already applied,
 * other formats go through their entry's function, and both results pass through
 * `cap_extracted_text`. A path that no table knows yields a record made from its name and folder
 * instead of an error.
 */
#include "extract/text_extractor.h"

#include <algorithm>
#include <array>

#include "core/file_names.h"
#include "core/logging.h"
#include "core/text_case.h"
#include "extract/email.h"
#include "extract/latex.h"
#include "extract/legacy.h"
#include "extract/media_metadata.h"
#include "extract/office.h"
#include "extract/pdf.h"
#include "extract/plain_text.h"
#include "extract/spreadsheet.h"
#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

constexpr const char* kTextExtractorLogTarget = "app_lib::extract";

// Its address also identifies plain text: `extract_with_metadata` compares the entry's reader with
// it and takes the bounded read instead of calling it.
Result<ExtractedContent> plain_text_reader(const std::filesystem::path& path,
                                           const ExtractOptions&) {
    // The dispatch caps plain text itself (see below); this entry serves reader lookups.
    VANTOREL_ASSIGN_OR_RETURN(std::string text, read_plain_text(path));
    return ExtractedContent{std::move(text), std::nullopt};
}

// Gives `inline_image_record`, which takes no options and returns bare content, the signature the
// table needs.
Result<ExtractedContent> inline_image_reader(const std::filesystem::path& path,
                                             const ExtractOptions&) {
    return inline_image_record(path);
}

// One row of the dispatch. `name` identifies the reader, not the file format, and a null `reader`
// means that the type is not supported.
struct Entry {
    std::string_view extension;
    std::string_view name;
    Reader reader;
};

// Written without the dot and in lower case, since the comparison is exact. This list is consulted
// before `kReaders`, so an extension present in both would be read as plain text.
constexpr std::string_view kPlainExtensions[] = {
    "c",    "h",    "m",     "r",     "md",    "py",      "js",       "ts",   "rs",   "go",
    "cs",   "rb",   "kt",    "sh",    "pl",    "ex",      "tf",       "txt",  "csv",  "xml",
    "htm",  "svg",  "log",   "yml",   "ini",   "cfg",     "env",      "tsx",  "jsx",  "cpp",
    "hpp",  "php",  "ps1",   "sql",   "lua",   "zig",     "nim",      "exs",  "clj",  "rtf",
    "css",  "hcl",  "json",  "html",  "yaml",  "toml",    "conf",     "java", "bash", "dart",
    "scss", "less", "swift", "scala", "proto", "graphql", "gitignore"};

// Compared with the lower-cased file name, so entries must be in lower case; "Makefile" matches
// "makefile".
constexpr std::string_view kPlainNames[] = {"readme", "license", "makefile", "changelog",
                                            "dockerfile"};

// Searched from the top, and the first match wins. Related formats share a reader and its name:
// "ods" reports "odt", and "xls" reports "xlsx", where `extract_xlsx` looks at the extension again
// to tell the two apart. That function is overloaded, and the type of `Entry::reader` selects the
// overload.
const std::array kReaders = {
    Entry{"tex", "latex", extract_latex},
    Entry{"latex", "latex", extract_latex},
    Entry{"pdf", "pdf", extract_pdf},
    Entry{"docx", "docx", extract_docx},
    Entry{"pptx", "pptx", extract_pptx},
    Entry{"xls", "xlsx", extract_xlsx},
    Entry{"xlsx", "xlsx", extract_xlsx},
    Entry{"odt", "odt", extract_odt},
    Entry{"ods", "odt", extract_odt},
    Entry{"odp", "odt", extract_odt},
    Entry{"epub", "epub", extract_epub},
    Entry{"eml", "eml", extract_eml},
    Entry{"doc", "doc", ole2::extract_doc},
    Entry{"ppt", "ppt", ole2::extract_ppt},
    Entry{"msg", "msg", ole2::extract_msg},
    Entry{"jpg", "exif", extract_exif},
    Entry{"jpeg", "exif", extract_exif},
    Entry{"tif", "exif", extract_exif},
    Entry{"tiff", "exif", extract_exif},
    Entry{"png", "image", inline_image_reader},
    Entry{"gif", "image", inline_image_reader},
    Entry{"bmp", "image", inline_image_reader},
    Entry{"raw", "image", inline_image_reader},
    Entry{"cr2", "image", inline_image_reader},
    Entry{"nef", "image", inline_image_reader},
    Entry{"arw", "image", inline_image_reader},
    Entry{"webp", "image", inline_image_reader},
    Entry{"heic", "image", inline_image_reader},
    Entry{"mp3", "audio", extract_audio_metadata},
    Entry{"wav", "audio", extract_audio_metadata},
    Entry{"aac", "audio", extract_audio_metadata},
    Entry{"ogg", "audio", extract_audio_metadata},
    Entry{"wma", "audio", extract_audio_metadata},
    Entry{"m4a", "audio", extract_audio_metadata},
    Entry{"flac", "audio", extract_audio_metadata},
    Entry{"opus", "audio", extract_audio_metadata},
    Entry{"mp4", "video", extract_video_metadata},
    Entry{"mkv", "video", extract_video_metadata},
    Entry{"avi", "video", extract_video_metadata},
    Entry{"mov", "video", extract_video_metadata},
    Entry{"wmv", "video", extract_video_metadata},
    Entry{"flv", "video", extract_video_metadata},
    Entry{"webm", "video", extract_video_metadata},
};

template <typename Range>
bool contains(const Range& range, std::string_view value) {
    return std::find(std::begin(range), std::end(range), value) != std::end(range);
}

// These two stand outside `kReaders`, so their empty extension is never matched against a path.
// Being static, they can be returned by reference.
constexpr Entry kPlainEntry{"", "plain_text", plain_text_reader};
constexpr Entry kUnsupportedEntry{"", "unsupported", nullptr};

// The extension outranks the name: "readme.pdf" goes to the PDF reader, while "README" has no
// extension to match and is found by name. The name comes last, so it is lower-cased only when the
// extension has settled nothing.
const Entry& entry_for(const std::filesystem::path& path, std::string_view extension) {
    if (contains(kPlainExtensions, extension)) return kPlainEntry;
    for (const Entry& e : kReaders) {
        if (e.extension == extension) return e;
    }
    if (contains(kPlainNames, to_lower(file_name_text(path)))) return kPlainEntry;
    return kUnsupportedEntry;
}

}  // namespace

// Builds the content from the path alone; `kind` and `format` reach only the metadata.
ExtractedContent name_only_with_type(const std::filesystem::path& path, std::string_view kind,
                                     std::string_view format) {
    ExtractedContent c;
    c.text = "File: " + file_name_text(path) + " Location: " + parent_text(path);
    c.metadata = kind_metadata(kind, format);
    return c;
}

ExtractedContent name_only(const std::filesystem::path& path) {
    return name_only_with_type(path, "name_only", file_extension(path));
}

ExtractedContent unsupported_record(const std::filesystem::path& path) {
    return name_only_with_type(path, "unsupported", file_extension(path));
}

ExtractedContent inline_image_record(const std::filesystem::path& path) {
    ExtractedContent c;
    c.text = "Image file: " + file_name_text(path);
    c.metadata = kind_metadata("image", file_extension(path));
    return c;
}

// `produced_bytes` is separate because the text may have been cut before it arrives: plain text
// that already fits the limit is still logged as truncated when its reader produced more.
ExtractedContent cap_extracted_text(const std::filesystem::path& path, ExtractedContent content,
                                    size_t produced_bytes) {
    if (content.text.size() <= MAX_EXTRACTED_TEXT_BYTES &&
        produced_bytes <= MAX_EXTRACTED_TEXT_BYTES) {
        return content;
    }
    // Cutting at a character boundary keeps a multi-byte character from being split, which would
    // leave invalid UTF-8 at the end.
    content.text.resize(floor_char_boundary(content.text, MAX_EXTRACTED_TEXT_BYTES));
    // The cut-off part's memory goes too: the text lives on through chunking and embedding.
    content.text.shrink_to_fit();
    // A native path need not be valid UTF-8, so it is made valid and escaped before it enters the
    // log line.
    VLOG_WARN(kTextExtractorLogTarget,
              "[extract] {} produced {} bytes of text; truncating to {} (see "
              "MAX_EXTRACTED_TEXT_BYTES)",
              log_escape(utf8_lossy(path.native())), std::max(produced_bytes, content.text.size()),
              content.text.size());
    return content;
}

// Uses the same lookup as `extract_with_metadata`, so the name agrees with the reader chosen
// there. The view refers to a string literal and stays valid.
std::string_view reader_name_for(const std::filesystem::path& path) {
    return entry_for(path, file_extension(path)).name;
}

Result<ExtractedContent> extract_with_metadata(const std::filesystem::path& path,
                                               const ExtractOptions& options) {
    // A stop request already pending ends the call before a reader is chosen.
    VANTOREL_TRY(options.check());
    const Entry& entry = entry_for(path, file_extension(path));
    // Has to come before the call through `entry.reader`, which is null here. The result counts as
    // a success, so callers tell it apart by its metadata.
    if (entry.reader == nullptr) return unsupported_record(path);
    if (entry.reader == plain_text_reader) {
        VANTOREL_ASSIGN_OR_RETURN(PlainText t,
                                  read_plain_text_bounded(path, MAX_EXTRACTED_TEXT_BYTES));
        const size_t produced = t.produced_bytes;
        return cap_extracted_text(path, ExtractedContent{std::move(t.text), std::nullopt},
                                  produced);
    }
    VANTOREL_ASSIGN_OR_RETURN(ExtractedContent content, entry.reader(path, options));
    // Gives the metadata one key order whichever reader built it; content without metadata stays
    // without.
    if (content.metadata) content.metadata = sorted_keys(std::move(*content.metadata));
    // Taken before the call because the evaluation order of arguments is unspecified, and the size
    // could otherwise be read from content already moved away.
    const size_t produced = content.text.size();
    return cap_extracted_text(path, std::move(content), produced);
}

}  // namespace vantorel::extract
