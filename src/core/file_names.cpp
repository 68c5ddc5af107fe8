/*
 * Gives a path's name, parent and extension as text: trailing slashes go first, then the part is
 * cut out, and invalid UTF-8 is replaced last.
 */
#include "core/file_names.h"

#include "core/text_case.h"
#include "core/utf8.h"

namespace vantorel {

namespace {

// The file name with trailing separators removed; none for "..", "." and the root.
std::filesystem::path last_component(const std::filesystem::path& path) {
    // std::filesystem gives "a/b/" an empty file name, so the slashes are stripped to reach "b";
    // the size check keeps "/" whole.
    std::string s = path.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    std::filesystem::path p(s);
    std::filesystem::path name = p.filename();
    if (name == ".." || name == "." || name == "/") return {};
    return name;
}

}  // namespace

std::string file_name_text(const std::filesystem::path& path) {
    return utf8_lossy(last_component(path).native());
}

std::string parent_text(const std::filesystem::path& path) {
    std::string s = path.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s == "/" || s.empty()) return {};
    return utf8_lossy(std::filesystem::path(s).parent_path().native());
}

std::string file_extension(const std::filesystem::path& path) {
    return name_extension(last_component(path).native());
}

std::string name_extension(std::string_view file_name) {
    const size_t dot = file_name.rfind('.');
    // ".profile" has no extension and "a.tar.GZ" gives "gz"; "name." passes this test but still
    // gives the empty text.
    if (dot == std::string_view::npos || dot == 0) return {};
    return to_lower(file_name.substr(dot + 1));  // replaces invalid UTF-8 first
}

}  // namespace vantorel
