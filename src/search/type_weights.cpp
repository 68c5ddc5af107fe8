/*
 * Both answers come from fixed tables of lower-case text. For a weight, the extension gets the
 * class of the first table that lists it, and a switch on the intent turns that class into a
 * factor. The junk test tries the name first and lower-cases the path only if the name settles
 * nothing, so its tables must hold lower-case text and forward slashes. Its two buffers are per
 * thread and are the only state kept between calls.
 */
#include "search/type_weights.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/text_case.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::search {

namespace {

// Other takes whatever no table lists; it weighs 1.0 under each intent, which keeps unknown
// extensions neutral.
enum class TypeClass { Image, Document, Code, Media, Other };

constexpr std::string_view kImage[] = {"jpg", "png", "gif",  "bmp",  "tif",  "raw", "cr2",
                                       "nef", "arw", "jpeg", "webp", "tiff", "heic"};
constexpr std::string_view kDocument[] = {"md",  "pdf", "doc", "xls",  "ppt",  "txt",  "csv", "rtf",
                                          "odt", "ods", "odp", "docx", "xlsx", "pptx", "epub"};
constexpr std::string_view kCode[] = {
    "c",   "h",   "m",   "r",   "py",   "js",   "ts",   "rs",   "go",   "cs",    "rb",   "kt",
    "sh",  "pl",  "ex",  "tsx", "jsx",  "cpp",  "hpp",  "php",  "ps1",  "sql",   "lua",  "zig",
    "nim", "exs", "clj", "css", "java", "bash", "dart", "scss", "less", "swift", "scala"};
constexpr std::string_view kMedia[] = {"mp3", "wav", "aac", "ogg", "wma",  "m4a",  "mp4", "mkv",
                                       "avi", "mov", "wmv", "flv", "flac", "opus", "webm"};

// The match is exact, so "JPG" and ".jpg" are not found. N is deduced from the table, so a new
// entry needs no count changed.
template <size_t N>
bool in(std::string_view extension, const std::string_view (&set)[N]) {
    return std::find(std::begin(set), std::end(set), extension) != std::end(set);
}

// No extension stands in two tables, so the order of the tests does not matter now; one added to a
// second table would keep the earlier class.
TypeClass classify(std::string_view extension) {
    if (in(extension, kImage)) return TypeClass::Image;
    if (in(extension, kDocument)) return TypeClass::Document;
    if (in(extension, kCode)) return TypeClass::Code;
    if (in(extension, kMedia)) return TypeClass::Media;
    return TypeClass::Other;
}

// The leading dot matters: "app.min.js" matches, "admin.js" does not.
constexpr std::string_view kJunkNameEndings[] = {
    ".min.js",     ".js.map",      ".min.css",   ".min.map",  ".css.map",
    ".min.js.map", ".min.css.map", ".bundle.js", ".chunk.js", ".d.ts"};
// These are compared with the whole name, so "my_desktop.ini" does not match.
constexpr std::string_view kJunkNames[] = {"thumbs.db", ".ds_store", "desktop.ini"};
// The slashes at both ends limit a match to whole folder names: "/src/build/a.o" matches,
// "/src/builds/a.o" and the relative "build/a.o" do not.
constexpr std::string_view kJunkPathFragments[] = {"/node_modules/",
                                                   "/vendor/",
                                                   "/dist/",
                                                   "/build/",
                                                   "/.next/",
                                                   "/.nuxt/",
                                                   "/target/debug/",
                                                   "/target/release/",
                                                   "/__pycache__/",
                                                   "/.git/",
                                                   "/wp-includes/js/dist/",
                                                   "/wp-includes/blocks/",
                                                   "/wp-admin/js/",
                                                   "/wp-content/plugins/",
                                                   "/wp-content/themes/"};

}  // namespace

// For example, "py" weighs 2.0 under Code but 0.5 under Visual, and "png" drops to 0.3 under Code.
double file_type_weight(std::string_view extension, QueryIntent intent) {
    const TypeClass c = classify(extension);
    switch (intent) {
        case QueryIntent::Visual:
            return c == TypeClass::Image   ? 2.0
                   : c == TypeClass::Media ? 1.5
                   : c == TypeClass::Code  ? 0.5
                                           : 1.0;
        case QueryIntent::Document:
            return c == TypeClass::Document ? 2.0 : c == TypeClass::Code ? 0.5 : 1.0;
        case QueryIntent::Code:
            return c == TypeClass::Image      ? 0.3
                   : c == TypeClass::Code     ? 2.0
                   : c == TypeClass::Document ? 0.5
                                              : 1.0;
        case QueryIntent::Neutral:
            break;
    }
    return 1.0;
}

bool is_junk_file(std::string_view path, std::string_view file_name) {
    // Every result of a search asks: the lower-cased forms go into this thread's buffers.
    thread_local std::string name;
    // append_lower adds to what the buffer holds, so the previous call's name has to go first.
    name.clear();
    append_lower(name, file_name);
    if (name.ends_with(".lnk") || name.ends_with(".url")) return true;
    if (in(name, kJunkNames)) return true;
    for (std::string_view ending : kJunkNameEndings) {
        if (name.ends_with(ending)) return true;
    }
    thread_local std::string lowered;
    lowered.clear();
    append_lower(lowered, path);
    std::replace(lowered.begin(), lowered.end(), '\\', '/');
    // Every fragment starts with "/": it can only begin at one of the path's.
    const std::string_view all = lowered;
    // "C:\proj\Build\a.js" has become "c:/proj/build/a.js": the slash at 2 fits no fragment, the
    // one at 7 starts "/build/".
    for (size_t at = all.find('/'); at != std::string_view::npos; at = all.find('/', at + 1)) {
        const std::string_view rest = all.substr(at);
        for (std::string_view f : kJunkPathFragments) {
            // The size test must come first, as it guarantees that rest[1] exists. Both sides
            // start with "/", so the second character is the first that can differ and rejects
            // cheaply.
            if (rest.size() >= f.size() && rest[1] == f[1] && rest.starts_with(f)) return true;
        }
    }
    return false;
}

}  // namespace vantorel::search
