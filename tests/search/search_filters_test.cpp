/*
 * Pins down how search filters are read from JSON, written back and applied to a file record, and
 * how a search result is written. Most tests are tables that pair an input with its exact outcome,
 * and a failure message names the row. Reader and writer are checked against each other: what the
 * writer gives is read back as an object and as a bare array of values. The filter table starts
 * from one sample record that passes when no filter is set, so a row changes just what its case
 * needs.
 */
#include "search/search_filters.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "search/search_result.h"

using namespace vantorel;
using namespace vantorel::search;

namespace {

// Folds success and failure into one string, so a table row can expect either. The values read are
// dropped: a row expecting "ok" proves that the text is accepted, not what it was read as.
std::string read_error(std::string_view text) {
    auto r = parse_search_filters(text);
    return r.ok() ? "ok" : r.error().message();
}

// Null is accepted for optional single values such as `scope` or `hasGps`, but not for the lists
// or the boolean: those may be left out, yet not given as null. The integer range is tested at its
// edges: 9223372036854775807 and -9223372036854775808 are read, 9223372036854775808 is refused.
TEST(SearchFiltersReadTest, ErrorsAndDefaults) {
    struct Row {
        const char* json;
        const char* outcome;  // "ok" or the exact error
    };
    const Row rows[] = {
        {R"({"mode":"keyword"})", "ok"},
        {R"({})", "missing field `mode`"},
        {R"({"mode":null})", "invalid type: null, expected a string"},
        {R"({"mode":1})", "invalid type: integer `1`, expected a string"},
        {R"({"mode":"x","scopes":null})", "invalid type: null, expected a sequence"},
        {R"({"mode":"x","fileTypes":"pdf"})", "invalid type: string \"pdf\", expected a sequence"},
        {R"({"mode":"x","fileTypes":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"mode":"x","scope":null,"dateFrom":null,"hasGps":null})", "ok"},
        {R"({"mode":"x","noAutoTypeFilter":null})", "invalid type: null, expected a boolean"},
        {R"({"mode":"x","sizeMin":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"mode":"x","sizeMin":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"mode":"x","sizeMin":-9223372036854775808,"yearTo":9223372036854775807})", "ok"},
        {R"({"mode":"x","fileIds":[1,"2"]})", "invalid type: string \"2\", expected i64"},
        // A key given twice is refused, unless it is one the record does not know.
        {R"({"mode":"x","mode":"y"})", "duplicate field `mode`"},
        {R"({"mode":"x","fileTypes":["pdf"],"fileTypes":null})", "duplicate field `fileTypes`"},
        {R"({"mode":"x","extra":1,"extra":2,"nested":{"a":1,"a":2}})", "ok"},
        // Errors come in document order: the bad value before the repeat, the repeat before
        // the missing mode.
        {R"({"mode":"x","scopes":null,"mode":"y"})", "invalid type: null, expected a sequence"},
        {R"({"scopes":[],"scopes":[]})", "duplicate field `scopes`"},
        {R"("text")", "invalid type: string \"text\", expected struct SearchFilters"},
        {R"([1,2,3])", "invalid length 3, expected struct SearchFilters with 22 elements"},
        {R"([])", "invalid length 0, expected struct SearchFilters with 22 elements"},
    };
    // EXPECT rather than ASSERT, so the remaining rows still run after a mismatch.
    for (const Row& r : rows) EXPECT_EQ(read_error(r.json), r.outcome) << r.json;

    // Text that ends too early is no JSON at all. Just the prefix is compared, so the wording
    // after it may change without breaking the test.
    auto broken = parse_search_filters("{\"mode\":");
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().message().starts_with("invalid search filters: "))
        << broken.error().message();

    // Comparing whole records covers the absent keys at once: they must leave what a newly made
    // SearchFilters holds.
    auto only_mode = parse_search_filters(R"({"mode":"keyword"})");
    ASSERT_TRUE(only_mode.ok());
    SearchFilters expected;
    expected.mode = "keyword";
    EXPECT_EQ(*only_mode, expected);
}

// All 22 keys the record knows, plus one it does not. The two ends of a range differ (1 and 2,
// 1990 and 2000, 3 and 4), so mixing them up in just one of reader and writer shows in the round
// trip.
const char* kAllKeys = R"({"mode":"hybrid","scope":"/home/u","scopes":["/a","/b"],
    "fileTypes":["pdf"],"excludePatterns":["node_modules"],"dateFrom":"2024-01-01",
    "dateTo":"2024-12-31","dateField":"indexed","sizeMin":1,"sizeMax":2,"camera":"canon",
    "hasGps":"yes","artist":"a","album":"b","yearFrom":1990,"yearTo":2000,"author":"c",
    "pageCountMin":3,"pageCountMax":4,"hasOcr":"no","noAutoTypeFilter":true,"fileIds":[7,8],
    "unknown":{"ignored":true}})";

// Sends one record round: text to record, record to JSON, then JSON to record again in both shapes
// the reader accepts.
TEST(SearchFiltersReadTest, EveryKeyObjectArrayAndWriterAgree) {
    auto from_text = parse_search_filters(kAllKeys);
    ASSERT_TRUE(from_text.ok()) << from_text.error().message();
    const SearchFilters& f = *from_text;
    EXPECT_EQ(f.mode, "hybrid");
    EXPECT_EQ(f.scope, "/home/u");
    EXPECT_EQ(f.scopes, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(f.date_field, "indexed");
    EXPECT_EQ(f.size_min, 1);
    EXPECT_EQ(f.page_count_max, 4);
    EXPECT_EQ(f.has_ocr, "no");
    EXPECT_TRUE(f.no_auto_type_filter);
    EXPECT_EQ(f.file_ids, (std::vector<int64_t>{7, 8}));
    // Four members that have no key in the JSON form. Code sets them, and a read must leave them
    // empty or false.
    EXPECT_FALSE(f.raw_query || f.semantic_query || f.skip_expansion || f.cancel);

    // The writer gives the 22 keys in order, and its array of values reads back the same.
    const Json written = to_json(f);
    // Split in one pass, so the value at a position belongs to the key at the same position. The
    // array form carries no names: position alone ties a value to its field.
    std::vector<std::string> keys;
    Json values = Json::array();
    for (auto it = written.begin(); it != written.end(); ++it) {
        keys.push_back(it.key());
        values.push_back(it.value());
    }
    // The order is checked, not just the set of keys. Moving or inserting a key would shift the
    // meaning of the later positions in the array form.
    EXPECT_EQ(keys, (std::vector<std::string>{"mode",         "scope",           "scopes",
                                              "fileTypes",    "excludePatterns", "dateFrom",
                                              "dateTo",       "dateField",       "sizeMin",
                                              "sizeMax",      "camera",          "hasGps",
                                              "artist",       "album",           "yearFrom",
                                              "yearTo",       "author",          "pageCountMin",
                                              "pageCountMax", "hasOcr",          "noAutoTypeFilter",
                                              "fileIds"}));
    auto from_array = read_search_filters(values);
    ASSERT_TRUE(from_array.ok()) << from_array.error().message();
    EXPECT_EQ(*from_array, f);
    auto from_value = read_search_filters(written);
    ASSERT_TRUE(from_value.ok());
    EXPECT_EQ(*from_value, f);

    // An unset single value is written as null instead of being left out, and an empty list as [].
    // This keeps all 22 positions filled and suits the reader, which takes null for single values
    // but not for lists.
    SearchFilters defaults;
    defaults.mode = "exact";
    EXPECT_EQ(dump_json(to_json(defaults)),
              R"({"mode":"exact","scope":null,"scopes":[],"fileTypes":[],"excludePatterns":[],)"
              R"("dateFrom":null,"dateTo":null,"dateField":null,"sizeMin":null,"sizeMax":null,)"
              R"("camera":null,"hasGps":null,"artist":null,"album":null,"yearFrom":null,)"
              R"("yearTo":null,"author":null,"pageCountMin":null,"pageCountMax":null,)"
              R"("hasOcr":null,"noAutoTypeFilter":false,"fileIds":[]})");

    // `values` still holds the 22 values read back above, so this makes 23. A surplus element is
    // refused, whereas an unknown key in an object is ignored.
    values.push_back(nullptr);
    auto too_long = read_search_filters(values);
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().message(),
              "invalid length 23, expected struct SearchFilters with 22 elements");
}

// The reader takes any string as the mode (the first table reads "x" without error), so unknown
// text is sorted out here, and it gives Other, not an error.
TEST(SearchModeTest, OnlyTheFourExactNamesChooseAMode) {
    const std::pair<const char*, SearchMode> rows[] = {
        {"exact", SearchMode::Exact},
        {"keyword", SearchMode::Keyword},
        {"semantic", SearchMode::Semantic},
        {"hybrid", SearchMode::Hybrid},
        {"", SearchMode::Other},
        {"ask", SearchMode::Other},
        {"Semantic", SearchMode::Other},
        {"hybrid ", SearchMode::Other},
    };
    for (const auto& [text, mode] : rows) {
        EXPECT_EQ(search_mode_of(text), mode) << text;
        // Other stands for many texts, so it cannot be turned back into the one given; the four
        // named modes go both ways.
        if (mode != SearchMode::Other) {
            EXPECT_EQ(search_mode_name(mode), text);
        }
    }
    EXPECT_EQ(search_mode_name(SearchMode::Other), "");
}

TEST(SearchCancelTest, CopiesShareOneFlag) {
    SearchFilters f;
    // The flag must be in place before the copy is made: copying an empty member would leave the
    // two records nothing to share.
    f.cancel = SearchCancel();
    SearchFilters copy = f;
    EXPECT_FALSE(f.cancel->is_raised());
    copy.cancel->raise();
    EXPECT_TRUE(f.cancel->is_raised());
    // A new token has a flag of its own, so an earlier raise does not carry over to it.
    EXPECT_FALSE(SearchCancel().is_raised());
}

// The rows fit one rule: separators at the end of the scope are dropped, and the rest must be the
// whole path or be followed in it by a separator of either kind. In "/home/u/docs2/a.txt" the
// scope "/home/u/docs" is followed by "2", so the path is outside. A scope that is empty or only
// separators holds every path shown.
TEST(PathInScopeTest, Table) {
    struct Row {
        const char* path;
        const char* scope;
        bool inside;
    };
    const Row rows[] = {
        {"/home/u/docs/a.txt", "/home/u/docs/", true},
        {"/home/u/docs", "/home/u/docs/", true},
        {"/home/u/docs2/a.txt", "/home/u/docs/", false},  // a sibling sharing the prefix
        {"/home/u/docs2/a.txt", "/home/u/docs", false},
        {"/anything/at/all", "/", true},
        {"/anything", "", true},
        {"/anything", "//\\", true},
        {"/Home/u/a", "/home/u", false},  // case-sensitive
        {"C:\\Users\\me\\a.txt", "C:\\Users\\me\\", true},
        {"/a/b\\c", "/a/b", true},
        {"/a", "/a/b", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(path_in_scope(r.path, r.scope), r.inside) << r.path << " in " << r.scope;
}

// The extension is upper-case and the modified and indexed days lie a month apart, so rows can
// tell whether case is folded and which date is compared. No metadata is set; rows that need some
// supply it.
FileRecord sample_file() {
    FileRecord f;
    f.id = 1;
    f.path = "/home/u/docs/Report.PDF";
    f.filename = "Report.PDF";
    f.extension = "PDF";
    f.size_bytes = 1000;
    f.modified_at = "2024-05-01T10:00:00Z";
    f.indexed_at = "2024-06-01T08:00:00Z";
    return f;
}

// An unset filter imposes nothing, and those that are set must all hold. A bare day stands before
// every time on that day: as a lower bound "2024-05-01" lets in "2024-05-01T10:00:00Z", as an
// upper bound it keeps it out.
TEST(PassesFiltersTest, TestsInOrder) {
    using Edit = std::function<void(SearchFilters&, FileRecord&)>;
    struct Row {
        const char* name;
        // Takes both by reference and changes them in place, since path and metadata cases must
        // alter the record as well as the filters.
        Edit edit;
        bool passes;
    };
    const Row rows[] = {
        {"no filter", [](SearchFilters&, FileRecord&) {}, true},
        {"id listed",
         [](SearchFilters& f, FileRecord&) {
             // The matching id stands second: any place in the list is enough.
             f.file_ids = {3, 1};
         },
         true},
        {"id not listed", [](SearchFilters& f, FileRecord&) { f.file_ids = {3}; }, false},
        {"extension lower-cased", [](SearchFilters& f, FileRecord&) { f.file_types = {"pdf"}; },
         true},
        {"entries not lower-cased", [](SearchFilters& f, FileRecord&) { f.file_types = {"PDF"}; },
         false},
        {"trailing-slash scope", [](SearchFilters& f, FileRecord&) { f.scope = "/home/u/docs/"; },
         true},
        {"sibling scope", [](SearchFilters& f, FileRecord&) { f.scope = "/home/u/doc"; }, false},
        {"root scope", [](SearchFilters& f, FileRecord&) { f.scope = "/"; }, true},
        {"scopes win over scope",
         [](SearchFilters& f, FileRecord&) {
             // The record lies outside `scope` but inside the second entry of `scopes`. A filled
             // list replaces the single scope, and one matching entry suffices.
             f.scope = "/elsewhere";
             f.scopes = {"/other", "/home/u"};
         },
         true},
        {"no scope of the list", [](SearchFilters& f, FileRecord&) { f.scopes = {"/other"}; },
         false},
        {"excluded folder",
         [](SearchFilters& f, FileRecord& r) {
             f.exclude_patterns = {"node_modules"};
             r.path = "/p/node_modules/x/Report.PDF";
         },
         false},
        {"excluded by file name",
         [](SearchFilters& f, FileRecord& r) {
             // The path is moved away so that just `filename`, still "Report.PDF", can match; a
             // part of the name is enough.
             f.exclude_patterns = {"Report"};
             r.path = "/elsewhere";
         },
         false},
        {"empty pattern", [](SearchFilters& f, FileRecord&) { f.exclude_patterns = {""}; }, true},
        {"case-sensitive pattern",
         [](SearchFilters& f, FileRecord&) { f.exclude_patterns = {"report"}; }, true},
        {"bare-day dateTo rejects that day",
         [](SearchFilters& f, FileRecord&) { f.date_to = "2024-05-01"; }, false},
        {"bare-day dateFrom accepts that day",
         [](SearchFilters& f, FileRecord&) { f.date_from = "2024-05-01"; }, true},
        {"indexed date",
         [](SearchFilters& f, FileRecord&) {
             // The bound lies between the modified and the indexed day, so the row passes only if
             // the indexed one is compared.
             f.date_field = "indexed";
             f.date_from = "2024-05-15";
         },
         true},
        {"Indexed means modified",
         [](SearchFilters& f, FileRecord&) {
             // Same bound as the row above, but the capital letter makes the field name unknown.
             // The modified day is used instead, and it lies before the bound.
             f.date_field = "Indexed";
             f.date_from = "2024-05-15";
         },
         false},
        {"size within", [](SearchFilters& f, FileRecord&) { f.size_min = f.size_max = 1000; },
         true},
        {"too small", [](SearchFilters& f, FileRecord&) { f.size_min = 1001; }, false},
        {"too large", [](SearchFilters& f, FileRecord&) { f.size_max = 999; }, false},
        {"camera substring, any case",
         [](SearchFilters& f, FileRecord& r) {
             // The filter is lower-case and the metadata is not; the "BEATLES" row below has it
             // the other way round, so case is folded on both sides.
             f.camera = "eos";
             r.metadata_json = R"({"camera":"Canon EOS 5D"})";
         },
         true},
        {"camera without metadata", [](SearchFilters& f, FileRecord&) { f.camera = "eos"; }, false},
        {"empty camera without metadata", [](SearchFilters& f, FileRecord&) { f.camera = ""; },
         true},
        {"camera not a string",
         [](SearchFilters& f, FileRecord& r) {
             // The number 5 is not turned into the text "5" for the comparison.
             f.camera = "5";
             r.metadata_json = R"({"camera":5})";
         },
         false},
        {"artist, album, author",
         [](SearchFilters& f, FileRecord& r) {
             // The three are tested together. The metadata has no author, which does no harm
             // because an empty filter text asks for nothing.
             f.artist = "BEATLES";
             f.album = "road";
             f.author = "";
             r.metadata_json = R"({"artist":"The Beatles","album":"Abbey Road"})";
         },
         true},
        {"hasGps yes with null gps",
         [](SearchFilters& f, FileRecord& r) {
             // A null position counts as none, just like a missing key; the "no" row below is the
             // mirror image.
             f.has_gps = "yes";
             r.metadata_json = R"({"gps":null})";
         },
         false},
        {"hasGps yes",
         [](SearchFilters& f, FileRecord& r) {
             f.has_gps = "yes";
             r.metadata_json = R"({"gps":{"lat":1}})";
         },
         true},
        {"hasGps no with null gps",
         [](SearchFilters& f, FileRecord& r) {
             f.has_gps = "no";
             r.metadata_json = R"({"gps":null})";
         },
         true},
        {"hasGps Yes imposes nothing", [](SearchFilters& f, FileRecord&) { f.has_gps = "Yes"; },
         true},
        {"yearFrom without a year", [](SearchFilters& f, FileRecord&) { f.year_from = 1; }, false},
        {"year as a string counts as 0",
         [](SearchFilters& f, FileRecord& r) {
             // The lowest bound that a year of 0 fails: had the quoted year been read as 2020, the
             // row would pass.
             f.year_from = 1;
             r.metadata_json = R"({"year":"2020"})";
         },
         false},
        {"year within",
         [](SearchFilters& f, FileRecord& r) {
             // Both bounds are inclusive, so a range of one year still accepts that year.
             f.year_from = 2020;
             f.year_to = 2020;
             r.metadata_json = R"({"year":2020})";
         },
         true},
        {"year above yearTo",
         [](SearchFilters& f, FileRecord& r) {
             f.year_to = 2019;
             r.metadata_json = R"({"year":2020})";
         },
         false},
        {"year beyond 64 bits counts as 0",
         [](SearchFilters& f, FileRecord& r) {
             // The year in the metadata is 2^64 - 1, which would wrap to -1 as a signed 64-bit
             // number and meet this bound. Counted as 0 it is above -1, so the row fails as
             // expected.
             f.year_to = -1;
             r.metadata_json = R"({"year":18446744073709551615})";
         },
         false},
        {"page count",
         [](SearchFilters& f, FileRecord& r) {
             f.page_count_min = 2;
             f.page_count_max = 10;
             r.metadata_json = R"({"page_count":10})";
         },
         true},
        {"hasOcr yes",
         [](SearchFilters& f, FileRecord& r) {
             f.has_ocr = "yes";
             r.metadata_json = R"({"ocr_words":12})";
         },
         true},
        {"hasOcr no with words",
         [](SearchFilters& f, FileRecord& r) {
             f.has_ocr = "no";
             r.metadata_json = R"({"ocr_words":12})";
         },
         false},
        {"broken metadata is none",
         [](SearchFilters& f, FileRecord& r) {
             // Metadata that cannot be parsed is treated as absent, not as an error: there are no
             // OCR words, which satisfies "no", and the empty camera asks for nothing.
             f.has_ocr = "no";
             f.camera = "";
             r.metadata_json = "{not json";
         },
         true},
        {"metadata that is no object has no keys",
         [](SearchFilters& f, FileRecord& r) {
             // The array holds the text "gps", but only a key of an object would count as a
             // position.
             f.has_gps = "no";
             r.metadata_json = R"(["gps"])";
         },
         true},
    };
    // Filters and record are made anew for each row, so one row's edits cannot leak into the next.
    for (const Row& r : rows) {
        SearchFilters f;
        f.mode = "keyword";
        FileRecord file = sample_file();
        r.edit(f, file);
        EXPECT_EQ(passes_filters(file, f), r.passes) << r.name;
    }
}

// Checks the work done as well as the verdict: the metadata is parsed only when a filter needs it
// and the cheaper tests have passed.
TEST(PassesFiltersTest, MetadataParsedOnlyForMetadataFilters) {
    FileRecord file = sample_file();
    file.metadata_json = R"({"camera":"x"})";
    SearchFilters f;
    f.size_min = 1;
    f.date_from = "2000";
    f.scope = "/home";
    // Other tests on this thread may have moved the counter already, so only the difference from
    // this reading means anything.
    const uint64_t before = metadata_parses_on_this_thread();
    EXPECT_TRUE(passes_filters(file, f));
    EXPECT_EQ(metadata_parses_on_this_thread(), before);
    f.camera = "x";
    EXPECT_TRUE(passes_filters(file, f));
    EXPECT_EQ(metadata_parses_on_this_thread(), before + 1);
    f.size_min = 5000;  // a cheap test failing first spares the parse
    EXPECT_FALSE(passes_filters(file, f));
    // Still the one parse of the call before: 1000 bytes are below 5000, so the camera filter,
    // though still set, is not reached.
    EXPECT_EQ(metadata_parses_on_this_thread(), before + 1);
}

// Compares the dumped text, since the order of the keys is part of what is checked.
TEST(SearchResultTest, KeysInOrderAndNulls) {
    SearchResult r;
    r.file_id = 4;
    r.file_path = "/a/b.pdf";
    r.filename = "b.pdf";
    r.extension = "pdf";
    r.chunk_text = "text";
    r.chunk_index = 2;
    r.relevance = "high";
    r.score = 1.5;
    r.modified_at = "2024-01-01T00:00:00Z";
    r.size_bytes = 10;
    r.match_type = MatchType::Content;
    r.matching_chunk_count = 3;
    // A location is JSON kept as text and stays a string in the output: its quotes come out
    // escaped, and it does not become a nested object.
    r.source_location = R"({"type":"page","value":2})";
    r.matching_locations = {R"({"type":"page","value":3})"};
    r.indexed_at = "2024-02-01T00:00:00Z";
    EXPECT_EQ(dump_json(to_json(r)),
              R"({"file_id":4,"file_path":"/a/b.pdf","filename":"b.pdf","extension":"pdf",)"
              R"("chunk_text":"text","chunk_index":2,"relevance":"high","score":1.5,)"
              R"("modified_at":"2024-01-01T00:00:00Z","size_bytes":10,"match_type":"content",)"
              R"("matching_chunk_count":3,"source_location":"{\"type\":\"page\",\"value\":2}",)"
              R"("matching_locations":["{\"type\":\"page\",\"value\":3}"],)"
              R"("indexed_at":"2024-02-01T00:00:00Z"})");

    // Cleared so that the loop can also check an absent location: its key stays, with null as the
    // value.
    r.source_location.reset();
    // JSON has no number for infinity or NaN, so the writer gives null for such a score.
    for (double bad :
         {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN()}) {
        r.score = bad;
        const Json j = to_json(r);
        EXPECT_TRUE(j["score"].is_null());
        EXPECT_TRUE(j["source_location"].is_null());
    }
}

}  // namespace
