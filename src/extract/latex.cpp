/*
 * Copies a LaTeX source line by line, puts a numbered section marker ahead of each heading line,
 * and returns the text with the heading count in its metadata.
 */
#include "extract/latex.h"

#include "extract/location_marker.h"
#include "extract/plain_text.h"
#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

bool is_heading(std::string_view line) {
    const std::string_view t = trim_white_space(line);
    // The brace is part of the match, so \section*{...} and \section[short]{...} get no marker.
    for (std::string_view command : {"\\chapter{", "\\section{", "\\subsection{", "\\part{"}) {
        if (t.substr(0, command.size()) == command) return true;
    }
    return false;
}

}  // namespace

Result<ExtractedContent> extract_latex(const std::filesystem::path& path,
                                       const ExtractOptions& options) {
    VANTOREL_ASSIGN_OR_RETURN(std::string source, read_plain_text(path));
    VANTOREL_TRY(options.check());
    std::string out;
    out.reserve(source.size() + source.size() / 16);
    int64_t sections = 0;
    for (std::string_view line : split_lines(source)) {
        if (is_heading(line)) {
            // One counter serves all four commands: a \chapter followed by a \section gives
            // section:1 and section:2, and a section_count of 2.
            ++sections;
            out.push_back(' ');
            append_location_marker(out, marker_kind::kSection, sections);
            out.push_back(' ');
        }
        out.append(line);
        out.push_back('\n');
    }
    ExtractedContent c;
    c.text = std::move(out);
    Json m = Json::object();
    m["section_count"] = sections;
    m["type"] = "latex";
    c.metadata = std::move(m);
    return c;
}

}  // namespace vantorel::extract
