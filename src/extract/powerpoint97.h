// Text of PowerPoint 97-2003 presentations: the record tree of the "PowerPoint Document"
// stream, followed from the current-user stream through the edit chain and the persist
// directory to the slide list, so that slides come in presentation order at their latest
// saved version; a scan for slide records when that structure is damaged. `extract_ppt`
// (declared in legacy.h) is the reader; the record helpers below are exposed for tests.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantorel::extract::ole2 {

// One record: an 8-byte header and its body, cut at the end of the data that holds it.
struct PptRecord {
    uint16_t version_instance = 0;
    uint16_t type = 0;
    size_t offset = 0;  // of the header in the enclosing data
    std::string_view body;

    bool is_container() const { return (version_instance & 0x0F) == 0x0F; }
    uint16_t instance() const { return version_instance >> 4; }
    size_t next() const { return offset + 8 + body.size(); }
};

// The record at `offset`; none when fewer than 8 bytes remain there.
std::optional<PptRecord> ppt_record_at(std::string_view data, size_t offset);

// The text of a text atom (UTF-16 or 8-bit characters), with paragraph and line breaks as
// "\n", other control codes dropped, trimmed; none for any other record.
std::optional<std::string> ppt_text(const PptRecord& record);

// One slide's texts in order; `seen` holds every text of `texts`.
struct SlideTexts {
    std::vector<std::string> texts;
    std::unordered_set<std::string> seen;
    size_t bytes = 0;  // total length of `texts`

    void append(std::string text);
};

// Adds the texts of every text atom in the records of `data`, searching containers down to
// 25 levels, at most 4,096 texts, each distinct text once.
void collect_text(std::string_view data, int depth, SlideTexts& slide);

}  // namespace vantorel::extract::ole2
