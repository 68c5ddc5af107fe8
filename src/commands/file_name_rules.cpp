/*
 * String rules for file names, with no state and no disk access. The validator tests a proposed
 * name in a fixed order and returns at the first broken rule, so its early blank test also guards
 * the later read of the last character. Without the Windows rules it stops after the separator and
 * NUL tests. The two splitters differ in their source: one removes an extension it is given, the
 * other finds one in the path.
 */
#include "commands/file_name_rules.h"

#include <fmt/format.h>

#include "core/text_case.h"
#include "core/utf8.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel {

std::optional<std::string> validate_new_file_name(std::string_view name, bool windows_rules) {
    if (trim_white_space(name).empty()) return "filename can't be empty";
    if (name == "." || name == "..") return fmt::format("\"{}\" isn't a file name", name);
    size_t chars = 0;
    // Counts the bytes that are not UTF-8 continuation bytes, so "é", two bytes long, counts as
    // one character.
    for (unsigned char c : name) chars += (c & 0xC0) != 0x80 ? 1 : 0;
    if (chars > 255) return "file names are limited to 255 characters";
    if (name.find('/') != std::string_view::npos ||
        (windows_rules && name.find('\\') != std::string_view::npos)) {
        return "filename can't contain path separators";
    }
    if (name.find('\0') != std::string_view::npos)
        return "filename can't contain the NUL character";
    if (!windows_rules) return std::nullopt;
    for (char c : name) {
        if (std::string_view("\"*:<>?|").find(c) != std::string_view::npos) {
            return fmt::format("filename can't contain '{}' on Windows", c);
        }
    }
    // Whole characters are decoded because the range 0x7F to 0x9F overlaps UTF-8 continuation
    // bytes: "É" is stored as C3 89, and a test of single bytes would refuse it for the 89.
    for (size_t i = 0; i < name.size();) {
        char32_t c = 0;
        i += decode_utf8_at(name, i, c);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return "filename can't contain control characters";
    }
    if (name.back() == ' ' || name.back() == '.') {
        return "filename can't end with a dot or a space on Windows";
    }
    // The stem ends at the first dot, so "con.tar.gz" gives "con" and is refused, while "COM10"
    // has five characters and passes.
    const std::string_view stem = name.substr(0, name.find('.'));
    std::string upper(stem);
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    const bool device =
        upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
        (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9');
    if (device) return fmt::format("\"{}\" is a device name reserved by Windows", stem);
    return std::nullopt;
}

std::string name_stem(std::string_view name, std::string_view extension) {
    for (const std::string& ending : {"." + std::string(extension), "." + to_lower(extension)}) {
        if (name.ends_with(ending)) return std::string(name.substr(0, name.size() - ending.size()));
    }
    return std::string(name);
}

std::string path_extension_lower(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Searching only the last component keeps a folder's dot out: "/x.d/notes" has no extension,
    // and "/x.d/Photo.JPG" gives "jpg".
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    const std::string_view extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension)) return {};
    return to_lower(extension);
}

}  // namespace vantorel
