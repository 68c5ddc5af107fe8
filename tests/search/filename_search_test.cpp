// The file-name channel: match values per word, the score of a file's name and the path
// fallback, and the channel over a file list.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/text_case.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/file_name_match.h"
#include "search/file_name_table.h"
#include "search/query_expansion.h"
#include "search/search_fixture.h"
#include "search/tokenize.h"

namespace vantorel::search {
namespace {

using testing_support::ChannelFixture;
using vantorel::testing::must;

// The score of a file at `path` for a query prepared as the search entry prepares it: the
// raw query kept, the query expanded.
std::optional<double> score_for(const std::string& raw, const std::string& path) {
    SearchFilters filters;
    filters.raw_query = raw;
    const FileNameQuery q = FileNameQuery::prepare(expand_query(raw), filters);
    FileRecord file;
    file.path = path;
    file.filename = path.substr(path.find_last_of("/\\") + 1);
    const FileNameTable table({file});
    const uint32_t name = table.file(0).name;
    return file_name_score(table.tokens(name), table.lower_name(name), table.lower_path(0), q);
}

TEST(FileNameScoreTest, WorkedValues) {
    std::string thirty_words;
    std::string thirty_name;
    for (char a = 'a'; a < 'g'; ++a) {
        for (char b = 'a'; b < 'f'; ++b) {
            thirty_words += std::string(thirty_words.empty() ? "" : " ") + "z" + a + b;
            thirty_name += std::string(thirty_name.empty() ? "" : "_") + "z" + a + b;
        }
    }
    struct Case {
        std::string query;
        std::string path;
        double score;
    };
    // A one-letter word yields no token, so "budget x" is one group whose whole text is not
    // in the name.
    const std::vector<Case> cases = {
        {"invoice", "/d/Invoice.PDF", 50.0},                // the whole query in the name
        {"budget x", "/d/budget.pdf", 25.25},               // one exact group
        {"tax invoice", "/d/invoice_tax_2023.pdf", 45.65},  // two exact groups
        {"tax invoice march", "/d/march_invoice_tax.pdf", 46.85},
        {thirty_words, "/d/" + thirty_name + ".txt", 48.99},  // held below 50
        {"report x", "/d/reports.pdf", 20.25},                // contained in a longer token
        {"recieve x", "/d/receive.pdf", 9.0},                 // one transposition
        {"reports x", "/d/report.pdf", 7.5},                  // a prefix, never a typo
        {"cat", "/d/cat.pdf", 50.0},
        {"budget plan", "/d/budget.pdf", 0.25 * 0.5 + 25.0},  // one of two groups
    };
    for (const Case& c : cases) {
        const auto score = score_for(c.query, c.path);
        ASSERT_TRUE(score.has_value()) << c.query;
        EXPECT_NEAR(*score, c.score, 1e-9) << c.query << " / " << c.path;
    }
    // A three-letter word needs a whole token: neither "catalog" nor the whole-name rule.
    EXPECT_FALSE(score_for("cat", "/d/catalog.pdf").has_value());
}

TEST(FileNameScoreTest, MatchValuesOfOneWord) {
    using Tokens = std::vector<std::string_view>;
    struct Case {
        std::string word;
        bool alternative;
        Tokens tokens;
        std::string name;
        double value;
    };
    const std::vector<Case> cases = {
        {"report", false, {"reports"}, "reports.pdf", 0.8},
        {"reports", false, {"report"}, "report.pdf", 0.5},  // the prefix rule blocks 0.6
        {"recieve", false, {"receive"}, "receive.pdf", 0.6},
        {"invoice", false, {"inv"}, "inv.pdf", 0.0},         // prefix under 4 bytes
        {"invoices", false, {"invo"}, "invo.pdf", 0.0},      // 4 of 8 bytes: 50 %
        {"invoices", false, {"invoi"}, "invoi.pdf", 0.5},    // 5 of 8 bytes: 62 %
        {"facture", true, {"facture"}, "facture.pdf", 1.0},  // synonyms: exact only
        {"facture", true, {"factures"}, "factures.pdf", 0.0},
        {"budget", false, {}, ".budget", 0.8},  // no tokens, in the name
        {"tax", false, {"taxes"}, "taxes.pdf", 0.0},
        {"abcdefghij", false, {"abcdefghxx"}, "x.pdf", 0.6},  // 10 bytes: distance 2
        {"abcdefgh", false, {"abcdefxx"}, "x.pdf", 0.0},      // 8 bytes: distance 1 only
        {"zürich", false, {"zurich"}, "x.pdf", 0.6},          // counted on characters
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(term_match_value(c.word, c.alternative, c.tokens, c.name), c.value)
            << c.word;
    }
}

// The path score of `matched` tokens of the expanded query.
double path_share(const std::string& raw, size_t matched) {
    return 2.0 * static_cast<double>(matched) /
           static_cast<double>(tokenize(expand_query(raw)).size());
}

TEST(FileNameScoreTest, PathFallbackAndSynonyms) {
    // No group touches the name: 2 x matched query tokens / all query tokens (the synonyms
    // the expansion added count among them).
    EXPECT_DOUBLE_EQ(*score_for("tax", "/home/u/tax/scan.pdf"), path_share("tax", 1));
    EXPECT_DOUBLE_EQ(*score_for("tax", "/home/u/my-tax-2023/scan.pdf"), path_share("tax", 1));
    EXPECT_FALSE(score_for("tax", "/home/u/taxes/scan.pdf").has_value());
    EXPECT_DOUBLE_EQ(*score_for("invoice march", "/home/u/invoices/scan.pdf"),
                     path_share("invoice march", 1));
    EXPECT_DOUBLE_EQ(*score_for("invoice march", "C:\\Users\\Invoices\\scan.pdf"),
                     path_share("invoice march", 1));
    EXPECT_FALSE(score_for("invoice", "/home/u/scan.pdf").has_value());
    // "rechnung" is a synonym of "invoice": an exact name token of it is a whole match of the
    // group, though the query's text is not in the name; a longer token is no match of a
    // synonym, and only the path fallback (where the synonym is a query token) finds it.
    EXPECT_DOUBLE_EQ(*score_for("invoice", "/d/rechnung.pdf"), 25.25);
    EXPECT_DOUBLE_EQ(*score_for("invoice", "/d/rechnungen.pdf"), path_share("invoice", 1));
}

struct FileNameChannelTest : ChannelFixture {};

TEST_F(FileNameChannelTest, FiltersOrderLimitAndResultShape) {
    const int64_t whole = add("/d/notes/budget.txt", {"x"});
    const int64_t first_tie = add("/d/budget_2023.txt", {"x"});
    const int64_t second_tie = add("/d/budget_2024.txt", {"x"});
    const int64_t pdf = add("/d/budget.pdf", {"x"}, "pdf");
    add("/d/other.txt", {"x"});
    SearchFilters filters;
    filters.raw_query = "budget";
    filters.file_types = {"txt"};
    auto results = must(engine.filename_search("budget", 20, filters));
    ASSERT_EQ(results.size(), 3u);
    // All three hold the whole query: equal scores keep the file-list order.
    EXPECT_EQ(results[0].file_id, whole);
    EXPECT_EQ(results[1].file_id, first_tie);
    EXPECT_EQ(results[2].file_id, second_tie);
    EXPECT_EQ(results[0].chunk_text, "File: /d/notes/budget.txt");
    EXPECT_EQ(results[0].match_type, MatchType::Filename);
    EXPECT_EQ(results[0].matching_chunk_count, 1u);
    EXPECT_DOUBLE_EQ(results[0].score, 50.0);
    EXPECT_EQ(must(engine.filename_search("budget", 1, filters)).size(), 1u);
    EXPECT_EQ(must(engine.filename_search("budget", 20, {})).size(), 4u);
    EXPECT_TRUE(must(engine.filename_search("budget", 0, {})).empty());
    (void)pdf;

    // An empty raw query counts as absent: the query's own tokens are the groups.
    filters.raw_query = "";
    filters.file_types.clear();
    auto plain = must(engine.filename_search("budget 2023", 20, filters));
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain[0].file_id, first_tie);
    EXPECT_DOUBLE_EQ(plain[0].score, 45.65);
}

TEST_F(FileNameChannelTest, InstalledListKeepsItsPreparedNames) {
    add("/d/Quarterly Report.PDF", {"text"});
    must(engine.warm_bm25_cache());
    SharedFiles files = must(engine.get_files());
    const FileNameTable& table = files->name_table();
    EXPECT_EQ(&table, &files->name_table());
    ASSERT_EQ(table.size(), 1u);
    const uint32_t name = table.file(0).name;
    EXPECT_EQ(table.lower_name(name), "quarterly report.pdf");
    EXPECT_EQ(table.lower_path(0), "/d/quarterly report.pdf");
    const auto tokens = table.tokens(name);
    EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.end()),
              tokenize_filename("Quarterly Report.PDF"));
}

TEST(FileNameTableTest, NamesShareTheirDistinctTokens) {
    std::vector<FileRecord> files;
    for (const std::string name : {"report_2023.pdf", "Report-2024.pdf", "report report.txt"}) {
        FileRecord f;
        f.path = "/d/" + name;
        f.filename = name;
        files.push_back(f);
    }
    const FileNameTable table(files);
    std::map<std::string, std::set<uint32_t>> ids_of;
    for (size_t i = 0; i < table.size(); ++i) {
        const uint32_t name = table.file(i).name;
        const auto tokens = table.tokens(name);
        const auto ids = table.token_ids(name);
        ASSERT_EQ(ids.size(), tokens.size());
        for (size_t k = 0; k < ids.size(); ++k) {
            EXPECT_EQ(table.distinct_token(ids[k]), tokens[k]);
            ids_of[std::string(tokens[k])].insert(ids[k]);
        }
    }
    EXPECT_EQ(table.distinct_token_count(), ids_of.size());
    for (const auto& [token, ids] : ids_of) EXPECT_EQ(ids.size(), 1u) << token;
    EXPECT_TRUE(ids_of.count("report"));
}

TEST(FileNameTableTest, SharesRepeatedNamesAndFoldersButKeepsEachPath) {
    std::vector<FileRecord> files;
    for (const std::string path : {"/Home/a/Notes.txt", "/home/A/notes.txt", "/home/b/Notes.txt",
                                   "C:\\Docs\\Notes.txt", "bare.txt", "/home/a/", "//x"}) {
        FileRecord f;
        f.path = path;
        f.filename = path.substr(path.find_last_of("/\\") + 1);
        files.push_back(f);
    }
    const FileNameTable table(files);
    ASSERT_EQ(table.size(), files.size());
    const std::vector<std::string> paths = {"/home/a/notes.txt",
                                            "/home/a/notes.txt",
                                            "/home/b/notes.txt",
                                            "c:/docs/notes.txt",
                                            "bare.txt",
                                            "/home/a/",
                                            "//x"};
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(table.lower_path(i), paths[i]) << i;
    // One name entry per stored spelling; the folder /home/a is shared.
    EXPECT_EQ(table.file(0).name, table.file(2).name);
    EXPECT_NE(table.file(0).name, table.file(1).name);
    EXPECT_EQ(table.file(0).folder, table.file(1).folder);
    EXPECT_NE(table.file(0).folder, table.file(2).folder);
    EXPECT_EQ(table.file(4).folder, FileNameTable::kNone);
    for (const auto& folder : table.folders()) {
        EXPECT_TRUE(folder.parent == FileNameTable::kNone ||
                    &table.folders()[folder.parent] < &folder);
    }
}

TEST_F(FileNameChannelTest, ChannelAgreesWithScoringEachFileAlone) {
    // Names and folders that repeat, in several spellings, against queries of every kind.
    const std::vector<std::string> paths = {"/home/u/tax/Invoice_2023.pdf",
                                            "/home/u/my-tax-2023/scan.pdf",
                                            "/home/u/taxes/scan.pdf",
                                            "/home/u/invoices/Recieve.txt",
                                            "/srv/Reports/report.pdf",
                                            "/srv/reports/Reports.pdf",
                                            "/srv/catalog/cat.txt",
                                            "/srv/rechnung/Rechnung.pdf",
                                            "/home/u/tax/scan.pdf",
                                            "/d/Zürich-Trip.jpg",
                                            "/d/zurich_trip_2.jpg",
                                            "/d/reciept-scan.pdf",
                                            "/d/invoi.txt",
                                            "/d/Budgte_Plan.txt",
                                            "/d/budget plan final.txt"};
    for (const auto& p : paths) add(p, {"x"}, p.substr(p.rfind('.') + 1));
    must(engine.warm_bm25_cache());
    SharedFiles files = must(engine.get_files());
    // Typos (on characters too), prefixes, words in longer tokens, short words and synonyms.
    for (const std::string raw :
         {"tax", "invoice 2023", "receive", "reports x", "cat scan", "rechnung tax", "srv", "pdf",
          "zürich trip", "zurich", "receipt scan", "invoices", "budget plan", "trip 2"}) {
        SearchFilters filters;
        filters.raw_query = raw;
        const std::string query = expand_query(raw);
        const FileNameQuery q = FileNameQuery::prepare(query, filters);
        std::vector<std::pair<double, int64_t>> expected;
        for (const FileRecord& f : *files) {
            std::string path = to_lower(f.path);
            const auto tokens = tokenize_filename(f.filename);
            const std::vector<std::string_view> views(tokens.begin(), tokens.end());
            if (auto s = file_name_score(views, to_lower(f.filename), path, q)) {
                expected.emplace_back(*s, f.id);
            }
        }
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        const auto results = must(engine.filename_search(query, 20, filters));
        ASSERT_EQ(results.size(), expected.size()) << raw;
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].file_id, expected[i].second) << raw << " " << i;
            EXPECT_DOUBLE_EQ(results[i].score, expected[i].first) << raw << " " << i;
        }
    }
}

}  // namespace
}  // namespace vantorel::search
