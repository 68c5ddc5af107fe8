/*
 * Checks the keyword index that is built in one go from a list of chunks: its sorted terms, the
 * counts per chunk, the postings per term, the chunks of each file and the word lengths. Small
 * fixtures fix the exact numbers by hand. A large generated list is then indexed with several
 * thread counts and compared with a simple reference that counts with maps. Chunks are addressed
 * by their position in the input list throughout, not by their database id.
 */
#include "search/bm25_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ml/tensor/compute_pool.h"
#include "search/run_pairs.h"
#include "search/tokenize.h"

namespace vantorel::search {
namespace {

// Each row is a file id and a text. Ids run from 1 while positions run from 0, so a test that
// mixed up the two would fail. chunk_index is the position in the whole list, not within the file.
std::vector<ChunkRecord> chunks_of(const std::vector<std::pair<int64_t, std::string>>& rows) {
    std::vector<ChunkRecord> out;
    for (size_t i = 0; i < rows.size(); ++i) {
        ChunkRecord c;
        c.id = static_cast<int64_t>(i + 1);
        c.file_id = rows[i].first;
        c.chunk_index = static_cast<int64_t>(i);
        c.text = rows[i].second;
        out.push_back(std::move(c));
    }
    return out;
}

// Turns term ids back into text so that the counts can be compared without knowing which id a term
// got.
std::map<std::string, uint32_t> counts_of(const BM25Cache& cache, size_t position) {
    std::map<std::string, uint32_t> out;
    for (const TermCount& p : cache.entry(position).term_counts)
        out[std::string(cache.term(p.term))] = p.count;
    return out;
}

// Terms come out in id order, so comparing with a sorted list also proves that ids follow the sort
// order, which prefix ranges depend on.
std::vector<std::string> vocabulary(const BM25Cache& cache) {
    std::vector<std::string> out;
    for (TermId t = 0; t < cache.unique_terms(); ++t) out.emplace_back(cache.term(t));
    return out;
}

// A span has no equality operator, so it is copied into a vector for the comparison.
std::vector<uint32_t> as_vector(std::span<const uint32_t> s) {
    return {s.begin(), s.end()};
}

// The words are joined by single spaces with none at the end: 3 and "a" give "a a a".
std::string repeated(size_t n, const std::string& word) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + word;
    return s;
}

TEST(Bm25Cache, EmptyListGivesAnEmptyCacheOfItsGeneration) {
    const BM25Cache cache = build_bm25_cache_from_chunks({}, 7);
    EXPECT_EQ(cache.generation(), 7u);
    EXPECT_EQ(cache.doc_count(), 0u);
    EXPECT_EQ(cache.avg_len(), 1.0);
    EXPECT_EQ(cache.unique_terms(), 0u);
    EXPECT_EQ(cache.doc_freq("invoice"), 0u);
    EXPECT_FALSE(cache.term_id("invoice"));
    // With no terms the range is empty, its start equal to its end, so a loop over it does
    // nothing.
    EXPECT_EQ(cache.prefix_range("in"), std::make_pair(TermId{0}, TermId{0}));
    EXPECT_TRUE(cache.file_chunks(1).empty());
}

TEST(Bm25Cache, SmallFixture) {
    // The second text holds only single letters, which give no tokens but still count as words.
    // The last one is split by a no-break space and an ideographic space.
    const auto chunks = chunks_of({{10, "Invoice invoice INVOICE total"},
                                   {20, "a b c"},
                                   {10, "invoices parseJSON"},
                                   {20, "total\u00a0invoice\u3000x"}});
    const BM25Cache cache = build_bm25_cache_from_chunks(chunks, 3);
    EXPECT_EQ(cache.generation(), 3u);
    EXPECT_EQ(cache.doc_count(), 4u);
    // parseJSON gives its two parts and the joined form, all in lower case.
    EXPECT_EQ(vocabulary(cache), (std::vector<std::string>{"invoice", "invoices", "json", "parse",
                                                           "parsejson", "total"}));

    // A token three times in one chunk: 3 in its counts, 1 in the document frequency.
    EXPECT_EQ(counts_of(cache, 0), (std::map<std::string, uint32_t>{{"invoice", 3}, {"total", 1}}));
    EXPECT_TRUE(counts_of(cache, 1).empty());
    EXPECT_EQ(counts_of(cache, 2),
              (std::map<std::string, uint32_t>{
                  {"invoices", 1}, {"json", 1}, {"parse", 1}, {"parsejson", 1}}));
    EXPECT_EQ(cache.doc_freq("invoice"), 2u);
    EXPECT_EQ(cache.doc_freq("total"), 2u);
    // The document frequency looks up the whole term, so the beginning of an indexed word finds
    // nothing.
    EXPECT_EQ(cache.doc_freq("invoic"), 0u);
    // "invoices" in chunk 2 is a term of its own, so that position is missing from the postings of
    // "invoice".
    EXPECT_EQ(as_vector(cache.postings(*cache.term_id("invoice"))), (std::vector<uint32_t>{0, 3}));

    // Lengths count whitespace-separated words (Unicode spaces too), not tokens.
    EXPECT_EQ(cache.entry(0).length, 4.0);
    EXPECT_EQ(cache.entry(1).length, 3.0);
    EXPECT_EQ(cache.entry(3).length, 3.0);
    // The four texts have 4, 3, 2 and 3 words, 12 in all, so the mean is 3.
    EXPECT_DOUBLE_EQ(cache.avg_len(), 12.0 / 4.0);

    // Prefixes are ranges of term ids.
    const auto [first, last] = cache.prefix_range("invoice");
    // The range is half open and covers "invoice" and "invoices", whose ids are neighbours.
    EXPECT_EQ(last - first, 2u);
    EXPECT_EQ(cache.entry(0).count_in_range(first, last), 3u);
    // Chunk 2 has no "invoice", but its one "invoices" falls into the range.
    EXPECT_EQ(cache.entry(2).count_in_range(first, last), 1u);
    EXPECT_EQ(cache.entry(2).count(*cache.term_id("invoice")), 0u);

    // The chunks of the two files alternate in the input, and each file still gets its positions
    // in ascending order.
    EXPECT_EQ(as_vector(cache.file_chunks(10)), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(as_vector(cache.file_chunks(20)), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(cache.file_chunks(30).empty());
}

TEST(Bm25Cache, MeanLengthIsOneWithoutAnyWord) {
    struct Case {
        std::vector<std::string> texts;
        double avg_len;
    };
    // The last row has 2 and 1 words in two chunks, so its mean is 1.5 and the fallback of 1 is
    // not used.
    const std::vector<Case> cases = {
        {{}, 1.0},
        // No chunk has a word: the mean would be 0 and every keyword score NaN.
        {{"", "   ", "\t\n"}, 1.0},
        {{"a b", "c"}, 1.5},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int64_t, std::string>> rows;
        for (const auto& t : c.texts) rows.emplace_back(1, t);
        EXPECT_EQ(build_bm25_cache_from_chunks(chunks_of(rows), 0).avg_len(), c.avg_len)
            << c.texts.size() << " texts";
    }
}

// Texts with camelCase, snake_case, identifiers, German, Turkish and CJK words, in files whose
// chunks are interleaved.
std::vector<ChunkRecord> generated_chunks(size_t n) {
    const std::vector<std::string> words = {"invoice",    "Invoices",   "parseJSONResponse",
                                            "my_var",     "rel-2.1",    "INV-2023-001",
                                            "the",        "of",         "a",
                                            "Größe",      "İstanbul",   "şifre",
                                            "東京タワー", "会議",       "x1",
                                            "report.v2",  "HTMLParser", "budget",
                                            "Budget",     "2023",       "e-mail",
                                            "über",       "ΣΊΣΥΦΟΣ",    "__init__"};
    // The seed is fixed and the raw generator output is reduced with %, so the texts are the same
    // in every run and with every standard library; the distribution classes would not promise
    // that.
    std::mt19937 rng(5);
    std::vector<std::pair<int64_t, std::string>> rows;
    for (size_t i = 0; i < n; ++i) {
        std::string text;
        // A count from 0 to 39 also produces some chunks without any text.
        const size_t count = rng() % 40;
        for (size_t w = 0; w < count; ++w) {
            text += words[rng() % words.size()];
            // About one word in nine gets a number glued to its end, which adds many rare terms to
            // the small word list.
            if (rng() % 9 == 0) text += std::to_string(rng() % 500);
            text += rng() % 7 == 0 ? "\n" : " ";
        }
        // 60 file ids for thousands of chunks leave each file with chunks scattered over the whole
        // list.
        rows.emplace_back(static_cast<int64_t>(rng() % 60), std::move(text));
    }
    return chunks_of(rows);
}

TEST(Bm25Cache, MatchesAPlainCountOnEveryThreadCount) {
    // The chunk added below comes from its own call and so repeats id 1. That does no harm, since
    // the comparisons go by position.
    auto chunks = generated_chunks(3000);
    // A count beyond what a posting's count holds: it saturates at 255.
    chunks.push_back(chunks_of({{7, repeated(300, "budget")}}).front());
    // The reference: tokenize each text and count with maps.
    std::vector<std::map<std::string, uint32_t>> counts(chunks.size());
    std::map<std::string, std::vector<uint32_t>> postings;
    std::map<int64_t, std::vector<uint32_t>> by_file;
    uint64_t words = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        for (const std::string& t : tokenize(chunks[i].text)) ++counts[i][t];
        // The inner map holds each term once, so a chunk enters a posting list once however often
        // it repeats the term, and the positions rise with i.
        for (const auto& [t, c] : counts[i]) postings[t].push_back(static_cast<uint32_t>(i));
        by_file[chunks[i].file_id].push_back(static_cast<uint32_t>(i));
        words += whitespace_word_count(chunks[i].text);
    }
    // The map iterates in byte order, which gives the order the cache's vocabulary must have.
    std::vector<std::string> terms;
    for (const auto& [t, p] : postings) terms.push_back(t);

    const int saved = ml::compute_threads();
    // The result must not depend on how the work is split. With 3001 chunks, neither 3 nor 8
    // threads can get equal shares.
    for (int threads : {1, 3, 8}) {
        ml::set_compute_threads(threads);
        const BM25Cache cache = build_bm25_cache_from_chunks(chunks, 1);
        SCOPED_TRACE(threads);
        ASSERT_EQ(cache.doc_count(), chunks.size());
        EXPECT_EQ(vocabulary(cache), terms);
        for (size_t i = 0; i < chunks.size(); ++i) {
            // The counts kept per chunk do not saturate: the added chunk must report 300 for
            // "budget" here, while its posting count below is 255.
            ASSERT_EQ(counts_of(cache, i), counts[i]) << "chunk " << i;
            ASSERT_EQ(cache.entry(i).length, double(whitespace_word_count(chunks[i].text)));
            const auto pairs = cache.entry(i).term_counts;
            EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end(),
                                       [](auto& a, auto& b) { return a.term < b.term; }));
        }
        for (TermId t = 0; t < cache.unique_terms(); ++t) {
            const std::string term(cache.term(t));
            const auto& expected = postings[term];
            ASSERT_EQ(as_vector(cache.postings(t)), expected) << term;
            EXPECT_EQ(cache.doc_freq(t), expected.size());
            ASSERT_EQ(cache.posting_counts(t).size(), expected.size());
            for (size_t k = 0; k < expected.size(); ++k) {
                // posting_counts runs parallel to postings, so entry k belongs to the chunk at
                // expected[k].
                ASSERT_EQ(cache.posting_counts(t)[k], std::min(counts[expected[k]][term], 255u))
                    << term << " in chunk " << expected[k];
            }
        }
        for (const auto& [file, positions] : by_file) {
            EXPECT_EQ(as_vector(cache.file_chunks(file)), positions);
            // file_ordinal gives an index into files(), not the file id itself.
            for (uint32_t p : positions) ASSERT_EQ(cache.files()[cache.file_ordinal(p)], file);
        }
        for (size_t i = 0; i < chunks.size(); ++i) {
            const PhraseFacts facts = phrase_facts(chunks[i].text);
            ASSERT_EQ(cache.phrase_facts(i).ascii_foldable, facts.ascii_foldable) << i;
            ASSERT_EQ(cache.phrase_facts(i).implies_tokens, facts.implies_tokens) << i;
            // Each foldable text's filter, wherever its run of chunks was read, holds its pairs;
            // other texts have none.
            const std::span<const uint64_t> filter = cache.run_pair_filter(i);
            const std::vector<uint64_t> run_pairs = run_pair_hashes(chunks[i].text);
            if (!facts.ascii_foldable) {
                ASSERT_TRUE(filter.empty()) << i;
                continue;
            }
            // The size of the filter follows from the number of pairs alone.
            ASSERT_EQ(filter.size(), run_pair_filter_words(run_pairs.size())) << i;
            // The filter may also report pairs it does not hold, so only the ones that are present
            // can be checked.
            for (uint64_t h : run_pairs) ASSERT_TRUE(run_pair_filter_may_hold(filter, h)) << i;
        }
        // The total counts words and not tokens, as the length of each entry does.
        EXPECT_DOUBLE_EQ(cache.avg_len(), double(words) / double(chunks.size()));
    }
    ml::set_compute_threads(saved);
}

}  // namespace
}  // namespace vantorel::search
