/*
 * Turns a query into wider forms by looking its lower-cased words up in constant tables. The
 * synonym groups are flattened on first use into one map from word to synonyms, which
 * `expand_query` and `expansion_groups` share: the first appends synonyms to the query text, the
 * second keeps them apart per token. `expand_dates` uses the month table instead and returns added
 * terms without the query. The map and the lists of synonyms are views into string literals, so
 * they hold no copies and stay valid for the whole run.
 */
#include "search/query_expansion.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text_case.h"
#include "core/utf8.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/tokenize.h"

namespace vantorel::search {

namespace text = ml::text;

namespace {

// Entries must be lower case, since lookups compare bytes with lower-cased text. The order within
// a group is the order in which its synonyms are added to a query.
constexpr std::string_view kGroup1[] = {
    "salary",         "gehalt", "lohn",      "bezahlung",  "compensation",
    "wage",           "wages",  "pay",       "paycheck",   "earnings",
    "income",         "maaş",   "ücret",     "salaire",    "rémunération",
    "earn",           "earned", "payslip",   "abrechnung", "gehaltsabrechnung",
    "lohnabrechnung", "bezüge", "verdienst", "verdient",   "kazanç"};
constexpr std::string_view kGroup2[] = {"contract", "vertrag",       "agreement", "arbeitsvertrag",
                                        "sözleşme", "iş sözleşmesi", "contrat"};
constexpr std::string_view kGroup3[] = {"employment", "arbeit",   "anstellung",
                                        "iş",         "istihdam", "emploi"};
constexpr std::string_view kGroup4[] = {"resume", "cv", "curriculum vitae", "lebenslauf",
                                        "özgeçmiş"};
constexpr std::string_view kGroup5[] = {"form", "formular", "fragebogen", "formulaire"};
constexpr std::string_view kGroup6[] = {"invoice", "rechnung", "fatura", "facture"};
constexpr std::string_view kGroup7[] = {"receipt", "quittung", "fiş", "makbuz", "reçu"};
constexpr std::string_view kGroup8[] = {"lease", "mietvertrag", "kira sözleşmesi", "bail"};
constexpr std::string_view kGroup9[] = {"tax", "steuer", "vergi", "impôt"};
constexpr std::string_view kGroup10[] = {"insurance", "versicherung", "sigorta", "assurance"};
constexpr std::string_view kGroup11[] = {"passport", "reisepass", "pasaport", "passeport"};
constexpr std::string_view kGroup12[] = {"visa", "vize", "visum"};
constexpr std::string_view kGroup13[] = {"address", "adresse", "adres"};
constexpr std::string_view kGroup14[] = {"transcript", "zeugnis", "transkript", "diplôme"};
constexpr std::string_view kGroup15[] = {"diploma", "diplom"};
// "diplôme" and "diplom" are already keys from kGroup14 and kGroup15, so just "degree" and
// "abschluss" take their synonyms from this group.
constexpr std::string_view kGroup16[] = {"degree", "abschluss", "diplom", "diplôme"};
constexpr std::string_view kGroup17[] = {"prescription", "rezept", "reçete", "ordonnance"};
constexpr std::string_view kGroup18[] = {"medical", "medizinisch", "tıbbi", "médical"};
constexpr std::string_view kGroup19[] = {"password", "passwort", "şifre", "mot de passe"};
constexpr std::string_view kGroup20[] = {"bank", "banque", "banka"};
constexpr std::string_view kGroup21[] = {"account", "konto", "hesap", "compte"};
constexpr std::string_view kGroup22[] = {"statement", "kontoauszug", "ekstre", "relevé"};
constexpr std::string_view kGroup23[] = {"budget", "haushalt", "bütçe"};
constexpr std::string_view kGroup24[] = {"photo", "foto", "image", "fotoğraf", "bild"};
// Only "picture" is a new key here; the other three belong to kGroup24. The link is therefore
// one-way: "picture" brings in "bild", "fotoğraf" and "image", but "photo" does not bring in
// "picture".
constexpr std::string_view kGroup25[] = {"picture", "bild", "fotoğraf", "image"};
constexpr std::string_view kGroup26[] = {"screenshot", "bildschirmfoto", "ekran görüntüsü",
                                         "capture d'écran"};
constexpr std::string_view kGroup27[] = {"video", "vidéo"};
constexpr std::string_view kGroup28[] = {"audio", "ton", "ses", "son"};
constexpr std::string_view kGroup29[] = {"recording", "aufnahme", "kayıt", "enregistrement"};
constexpr std::string_view kGroup30[] = {"song", "lied", "şarkı", "chanson", "music"};
constexpr std::string_view kGroup31[] = {"meeting", "besprechung", "sitzung", "toplantı",
                                         "réunion"};
constexpr std::string_view kGroup32[] = {"note", "notiz", "not"};
constexpr std::string_view kGroup33[] = {"report", "bericht", "rapor", "rapport"};
constexpr std::string_view kGroup34[] = {"letter", "brief", "mektup", "lettre"};
constexpr std::string_view kGroup35[] = {"email", "e-mail", "mail", "e-posta", "courriel"};
// The position of a group matters: a word found in two groups takes its synonyms from the earlier
// one, so moving a group can change results.
constexpr SynonymGroup kSynonymGroups[] = {
    kGroup1,  kGroup2,  kGroup3,  kGroup4,  kGroup5,  kGroup6,  kGroup7,  kGroup8,  kGroup9,
    kGroup10, kGroup11, kGroup12, kGroup13, kGroup14, kGroup15, kGroup16, kGroup17, kGroup18,
    kGroup19, kGroup20, kGroup21, kGroup22, kGroup23, kGroup24, kGroup25, kGroup26, kGroup27,
    kGroup28, kGroup29, kGroup30, kGroup31, kGroup32, kGroup33, kGroup34, kGroup35};

// Names are matched whole and byte for byte, which is why spellings without special letters
// ("subat", "maerz") have rows of their own.
constexpr MonthName kMonthNames[] = {
    {"january", 1},  {"jan", 1},     {"januar", 1},    {"ocak", 1},      {"february", 2},
    {"feb", 2},      {"februar", 2}, {"şubat", 2},     {"subat", 2},     {"march", 3},
    {"mar", 3},      {"märz", 3},    {"maerz", 3},     {"mart", 3},      {"april", 4},
    {"apr", 4},      {"nisan", 4},   {"may", 5},       {"mai", 5},       {"mayıs", 5},
    {"mayis", 5},    {"june", 6},    {"jun", 6},       {"juni", 6},      {"haziran", 6},
    {"july", 7},     {"jul", 7},     {"juli", 7},      {"temmuz", 7},    {"august", 8},
    {"aug", 8},      {"ağustos", 8}, {"agustos", 8},   {"september", 9}, {"sep", 9},
    {"sept", 9},     {"eylül", 9},   {"eylul", 9},     {"october", 10},  {"oct", 10},
    {"oktober", 10}, {"okt", 10},    {"ekim", 10},     {"november", 11}, {"nov", 11},
    {"kasım", 11},   {"kasim", 11},  {"december", 12}, {"dec", 12},      {"dezember", 12},
    {"dez", 12},     {"aralık", 12}, {"aralik", 12}};

// Maximal runs of alphanumeric characters (and of "'" when `apostrophe`) of a lower-cased text.
std::vector<std::string_view> words_of(std::string_view s, bool apostrophe) {
    // The words are views into `s`, so the caller has to keep that text alive while it uses them.
    std::vector<std::string_view> words;
    size_t begin = 0;
    bool in_word = false;
    for (size_t i = 0; i < s.size();) {
        const Utf8Char d = decode_utf8(s, i);
        const bool inside = text::is_alphanumeric(d.cp) || (apostrophe && d.cp == U'\'');
        if (inside && !in_word) {
            in_word = true;
            begin = i;
        } else if (!inside && in_word) {
            in_word = false;
            words.push_back(s.substr(begin, i - begin));
        }
        // Stepping by the decoded length keeps `i` on character starts, so a letter of several
        // bytes is not cut in two.
        i += d.len;
    }
    // A word that runs up to the end of the text has no following separator to close it.
    if (in_word) words.push_back(s.substr(begin));
    return words;
}

// Keeps the order of first insertion, which a set would lose. The search is linear, which suits
// the short lists built here.
template <typename List, typename Value>
void add_once(List& list, const Value& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// A year word: ASCII digits only, within an unsigned 32-bit number, 1980 to 2099.
std::optional<uint32_t> year_of(std::string_view word) {
    if (word.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so `value` is at most UINT32_MAX before the next
        // multiplication and a long run of digits cannot wrap the 64-bit number. Leading zeros are
        // accepted: "02023" gives 2023.
        if (value > UINT32_MAX) return std::nullopt;
    }
    if (value < 1980 || value > 2099) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace

// Both spans are set from constexpr arrays at constant initialisation, so they are ready even for
// code that runs during static initialisation.
extern const std::span<const SynonymGroup> SYNONYM_GROUPS = kSynonymGroups;
extern const std::span<const MonthName> MONTH_NAMES = kMonthNames;

// The local static is built by the first caller while concurrent callers wait; after that it is
// read without a lock.
const SynonymDictionary& dictionary() {
    static const SynonymDictionary built = [] {
        SynonymDictionary d;
        for (const SynonymGroup& group : SYNONYM_GROUPS) {
            for (std::string_view word : group) {
                // The first group holding a word wins. "bild" gets "photo", "foto", "image" and
                // "fotoğraf" from kGroup24, and its entry in kGroup25 is passed over.
                if (d.contains(word)) continue;
                std::vector<std::string_view> others;
                for (std::string_view other : group) {
                    if (other != word) others.push_back(other);
                }
                d.emplace(word, std::move(others));
            }
        }
        return d;
    }();
    return built;
}

// Words are split at spaces and hyphens, so a key such as "mot de passe" is not matched here,
// although it is appended whole as a synonym of "password". "e-mail" is looked up as "mail", its
// "e" being too short.
std::string expand_query(std::string_view query) {
    const std::string lowered = to_lower(query);
    const SynonymDictionary& dict = dictionary();
    std::vector<std::string_view> extras;
    for (std::string_view word : words_of(lowered, true)) {
        // The length is in bytes, not letters: "iş" takes 3 bytes and is looked up, while "cv"
        // takes 2 and is skipped.
        if (word.size() < 3) continue;
        auto it = dict.find(word);
        if (it == dict.end()) continue;
        // Duplicates are dropped among the extras, not against the query. "photo foto" adds "foto
        // image fotoğraf bild" for its first word and then "photo" for its second.
        for (std::string_view synonym : it->second) add_once(extras, synonym);
    }
    // The output starts from the query as typed; the lower-cased copy serves the lookups alone.
    std::string out(query);
    for (std::string_view extra : extras) {
        out += ' ';
        out += extra;
    }
    return out;
}

// Unlike `expand_query`, this sets no minimum length, so a token "cv" can find its synonyms. A
// token without a dictionary entry still gets a group, with no alternatives.
std::vector<TermGroup> expansion_groups(std::string_view query) {
    const SynonymDictionary& dict = dictionary();
    std::vector<TermGroup> groups;
    for (std::string& token : tokenize(query)) {
        if (std::any_of(groups.begin(), groups.end(),
                        [&](const TermGroup& g) { return g.term == token; }))
            continue;
        TermGroup group;
        if (auto it = dict.find(token); it != dict.end()) {
            for (std::string_view synonym : it->second) {
                // Synonyms go through the tokenizer because alternatives are compared as tokens:
                // one synonym of several words can add several alternatives. Parts equal to the
                // token itself are left out.
                tokenize_each(synonym, [&](std::string_view t) {
                    if (t != token) add_once(group.alternatives, std::string(t));
                });
            }
        }
        // The move has to come after the synonym loop, which still reads `token` for the lookup
        // and the comparison.
        group.term = std::move(token);
        groups.push_back(std::move(group));
    }
    return groups;
}

// For "report march 2023", "march" is month 3 and the year is found beside it, giving "03-2023
// 2023-03 03.2023 märz maerz mart". The query's own words are not repeated, so a caller that wants
// them must join the two.
std::optional<std::string> expand_dates(std::string_view query) {
    const std::string lowered = to_lower(query);
    const std::vector<std::string_view> words = words_of(lowered, false);
    std::vector<std::string> extras;
    for (size_t i = 0; i < words.size(); ++i) {
        auto month = std::find_if(MONTH_NAMES.begin(), MONTH_NAMES.end(),
                                  [&](const MonthName& m) { return m.name == words[i]; });
        if (month == MONTH_NAMES.end()) continue;
        // The window is five words long and starts up to three words before the month. A month at
        // index 5 looks at words 2 to 6, but one at index 0 looks at words 0 to 4, so a year may
        // follow further behind it.
        const size_t from = i < 3 ? 0 : i - 3;
        std::optional<uint32_t> year;
        // The scan stops at the first year in the window, so of two years the earlier word is
        // used, even when the other stands closer to the month.
        for (size_t j = from; j < std::min(words.size(), from + 5) && !year; ++j)
            year = year_of(words[j]);
        if (!year) continue;
        const uint32_t m = month->month;
        add_once(extras, fmt::format("{:02}-{}", m, *year));
        add_once(extras, fmt::format("{}-{:02}", *year, m));
        add_once(extras, fmt::format("{:02}.{}", m, *year));
        for (const MonthName& other : MONTH_NAMES) {
            // The length is again in bytes and leaves out short forms, which would match too
            // widely: "may 2024" adds "mayıs" and "mayis" but not "mai".
            if (other.month == m && other.name.size() > 3 && other.name != words[i])
                add_once(extras, std::string(other.name));
        }
    }
    if (extras.empty()) return std::nullopt;
    std::string out = extras.front();
    for (size_t k = 1; k < extras.size(); ++k) {
        out += ' ';
        out += extras[k];
    }
    return out;
}

}  // namespace vantorel::search
