// Query expansion across the languages of the users' files: synonyms from a fixed table of
// groups (English, German, Turkish, French), term groups for coverage counting, and date forms
// with month names in other languages. Pure functions over constant tables; the synonym
// dictionary is built once on first use and only read afterwards, so any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantorel::search {

// The 35 synonym groups of lower-case words, in table order.
using SynonymGroup = std::span<const std::string_view>;
extern const std::span<const SynonymGroup> SYNONYM_GROUPS;

// The 53 month names with their month numbers (1 to 12), in table order.
struct MonthName {
    std::string_view name;
    uint32_t month;
};
extern const std::span<const MonthName> MONTH_NAMES;

// Each word of SYNONYM_GROUPS with the other words of the first group holding it, in group
// order (158 keys; multi-word entries are keys too).
using SynonymDictionary = std::unordered_map<std::string_view, std::vector<std::string_view>>;
const SynonymDictionary& dictionary();

// One query token and the tokens of its synonyms (each once, never equal to `term`).
struct TermGroup {
    std::string term;
    std::vector<std::string> alternatives;

    bool operator==(const TermGroup&) const = default;
};

// The query followed, for each synonym of its words of 3 or more bytes, by one space and the
// synonym (each once); the query unchanged when nothing is added or it is blank.
std::string expand_query(std::string_view query);

// One group per distinct token of `tokenize(query)`, in order.
std::vector<TermGroup> expansion_groups(std::string_view query);

// Date forms ("03-2023 2023-03 03.2023") and the month's longer names in other languages for
// each month word with a year (1980 to 2099) near it; nullopt when there is none.
std::optional<std::string> expand_dates(std::string_view query);

}  // namespace vantorel::search
