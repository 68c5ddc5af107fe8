// The markup walk behind `extract_text_from_xml` (office.h): turns the XML of office documents (and
// HTML) into plain text in one pass over the characters, with line breaks for paragraphs, table
// rows and headings and a space at every tag except those of inline elements (runs, spans,
// links, bookmarks), which join the text on both sides, and the tag-value lookup used for
// document properties. Not an XML parser: it never fails and keeps no state besides the output,
// the current tag and two element depths. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::extract {

// The trimmed content of the first element whose tag starts with "<" + name (a prefix match),
// up to the next "</" + name + ">"; entities are not decoded. None when any step finds nothing.
std::optional<std::string> extract_xml_tag_value(std::string_view xml, std::string_view name);

// The walk itself, for callers that interleave markup with text that must pass as character
// data (a location marker placed where an element stood). One walk per output text.
class MarkupWalk {
  public:
    // Characters with markup interpretation.
    void markup(std::string_view xml);
    // Characters taken as character data even when they look like markup.
    void character_data(std::string_view text);
    // Drops an unfinished tag, decodes the entity references and trims the result.
    std::string finish() &&;

  private:
    void text_char(std::string_view bytes, bool white);
    void word_boundary();
    void apply_tag();
    void line_break();
    void blank_line();
    void trim_trailing_spaces();

    std::string out_;
    std::string tag_;
    bool in_tag_ = false;
    bool separated_ = true;  // output empty or ending in a space or a line break
    size_t cell_depth_ = 0;
    size_t run_properties_depth_ = 0;  // open run-properties elements (all inline inside)
};

}  // namespace vantorel::extract
