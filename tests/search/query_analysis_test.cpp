#include "search/query_analysis.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

using namespace vantorel::search;
using Extensions = std::optional<std::vector<std::string>>;

namespace {

TEST(DetectIntentTest, Table) {
    struct Row {
        const char* query;
        QueryIntent intent;
    };
    const Row rows[] = {
        {"photo invoices", QueryIntent::Visual},  // visual words come before everything
        {"Holiday PHOTOS", QueryIntent::Visual},
        {"photos,", QueryIntent::Visual},  // a substring test, punctuation or not
        {"close up of the cat", QueryIntent::Visual},
        {"excel budget", QueryIntent::Document},  // xlsx is a document extension
        {"my PDFs", QueryIntent::Document},
        {"python script", QueryIntent::Code},  // the code row's extensions
        {"capital gains", QueryIntent::Code},  // "api" inside "capital"
        {"default settings", QueryIntent::Code},
        {"invoices not paid", QueryIntent::Document},  // "not" names the notes row
        {"music from 2019", QueryIntent::Neutral},     // music extensions decide nothing
        {"holiday video", QueryIntent::Neutral},
        {"meeting notes", QueryIntent::Document},
        {"", QueryIntent::Neutral},
    };
    for (const Row& r : rows) EXPECT_EQ(detect_intent(r.query), r.intent) << r.query;
}

TEST(DetectIntentTest, Names) {
    EXPECT_EQ(intent_name(QueryIntent::Visual), "visual");
    EXPECT_EQ(intent_name(QueryIntent::Document), "document");
    EXPECT_EQ(intent_name(QueryIntent::Code), "code");
    EXPECT_EQ(intent_name(QueryIntent::Neutral), "neutral");
}

TEST(ExtractTypeFilterTest, FirstMatchingRowWins) {
    using V = std::vector<std::string>;
    struct Row {
        const char* query;
        Extensions extensions;
    };
    const Row rows[] = {
        {"notes not indexed", V{"txt", "md"}},
        {"invoices not paid", V{"txt", "md"}},
        {"photo pdf", V{"jpg", "jpeg", "png", "gif", "bmp", "webp", "tiff", "tif", "heic", "raw",
                        "cr2", "nef", "arw"}},
        {"PDFs", V{"pdf"}},
        {"my ebook", V{"epub", "pdf"}},
        {"Lebenslauf Dokument", V{"docx", "doc", "odt", "rtf"}},
        {"写真", V{"jpg", "jpeg", "png", "gif", "bmp", "webp", "tiff", "tif", "heic", "raw", "cr2",
                   "nef", "arw"}},
        {"photos,", std::nullopt},  // punctuation stays part of the word
        {"photograph\u00A0album", V{"jpg", "jpeg", "png", "gif", "bmp", "webp", "tiff", "tif",
                                    "heic", "raw", "cr2", "nef", "arw"}},  // Unicode space
        {"budgetplan 2023", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        // Phrases match as consecutive words of the query; their row's place still decides.
        {"hoja de cálculo", V{"xlsx", "xls", "csv", "ods"}},
        {"una  hoja de  cálculo vieja", V{"xlsx", "xls", "csv", "ods"}},
        {"hoja de cálculo pdf", V{"pdf"}},
        {"cálculo de hoja", std::nullopt},
        {"ekran görüntüsü", V{"jpg", "jpeg", "png", "gif", "bmp", "webp", "tiff", "tif", "heic",
                              "raw", "cr2", "nef", "arw"}},
        {"عرض تقديمي", V{"pptx", "ppt", "odp"}},
        {"source code", V{"py", "js", "ts", "tsx", "jsx", "rs", "go", "java", "c", "cpp", "h", "cs",
                          "rb", "php", "sh"}},
    };
    for (const Row& r : rows) EXPECT_EQ(extract_type_filter(r.query), r.extensions) << r.query;
    EXPECT_EQ(FILE_TYPE_GROUPS.size(), 11u);
}

TEST(KeywordQueryTooShortTest, Table) {
    struct Row {
        const char* query;
        bool too_short;
    };
    const Row rows[] = {
        {"", true},     {"   a   ", true},       {"ab", true},
        {"éé", true},   {"中文", true},          {" ab\t", true},
        {"a1", false},  {"7z", false},           {"abc", false},
        {"a b", false}, {"\u3000x\u3000", true},  // ideographic spaces trim too
    };
    for (const Row& r : rows) EXPECT_EQ(keyword_query_too_short(r.query), r.too_short) << r.query;
}

TEST(ContainsWholePhraseTest, Table) {
    struct Row {
        const char* text;
        const char* phrase;
        bool found;
    };
    const Row rows[] = {
        {"the tax report", "tax report", true},
        {"tax report.", "tax report", true},
        {"syntax report", "tax report", false},
        {"tax reports", "tax report", false},
        {"syntax report, tax report", "tax report", true},  // a later occurrence counts
        {"xa-a-a", "a-a", true},                            // overlapping the rejected first one
        {"xa-a", "a-a", false},
        {"éreport", "report", true},  // a non-ASCII neighbour is a boundary
        {"report_", "report", true},  // "_" is not a letter or digit
        {"report2", "report", false},
        {"", "report", false},
        {"report", "", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(contains_whole_phrase(r.text, r.phrase), r.found) << r.text << " / " << r.phrase;
}

template <typename Map>
void expect_term_rules(const Map& counts) {
    EXPECT_TRUE(tokens_have_term(counts, "bank"));
    EXPECT_FALSE(tokens_have_term(counts, "bankin"));  // longer than every key it starts
    EXPECT_TRUE(tokens_have_term(counts, "invoic"));   // prefix of "invoices"
    EXPECT_TRUE(tokens_have_term(counts, "invoice"));  // prefix of "invoice2023"
    EXPECT_FALSE(tokens_have_term(counts, "inv"));     // short terms need an equal key
    EXPECT_FALSE(tokens_have_term(counts, "zzzzz"));
}

TEST(TokensHaveTermTest, ExactBelowFiveBytesPrefixFromFive) {
    std::map<std::string, uint64_t, std::less<>> ordered{
        {"banking", 1}, {"invoices", 2}, {"invoice2023", 1}};
    // "bank" is under 5 bytes: "banking" does not hold it, "banki" (5 bytes) is a prefix.
    EXPECT_FALSE(tokens_have_term(ordered, "bank"));
    EXPECT_TRUE(tokens_have_term(ordered, "banki"));
    std::unordered_map<std::string, uint64_t> hashed(ordered.begin(), ordered.end());
    EXPECT_FALSE(tokens_have_term(hashed, "bank"));
    EXPECT_TRUE(tokens_have_term(hashed, "banki"));

    ordered["bank"] = 1;
    hashed["bank"] = 1;
    ordered.erase("banking");
    hashed.erase("banking");
    expect_term_rules(ordered);
    expect_term_rules(hashed);
}

}  // namespace
