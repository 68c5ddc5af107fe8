// The file-name channel of `SearchEngine`: every file that passes the filters, scored by its
// name (or path) against the query's term groups. Each distinct name token, name and path
// segment of the file list is judged once per search, over the data-parallel pool; names
// then look their tokens up and files their parts.
#include <algorithm>
#include <bit>
#include <cmath>

#include "ml/tensor/compute_pool.h"
#include "search/byte_bits.h"
#include "search/file_name_match.h"
#include "search/search_engine.h"

namespace vantorel::search {

namespace {

constexpr int64_t kFilesPerPart = 4096;
constexpr int64_t kNamesPerPart = 512;

struct ScoredFile {
    double score;
    uint32_t position;  // in the file list: equal scores keep list order
};

// Which query tokens count in each segment and folder: `words` bit words per entry.
class TokenBits {
  public:
    TokenBits(size_t entries, size_t words) : words_(words), bits_(entries * words, 0) {}
    uint64_t* row(size_t i) { return bits_.data() + i * words_; }
    const uint64_t* row(size_t i) const { return bits_.data() + i * words_; }

  private:
    size_t words_;
    std::vector<uint64_t> bits_;
};

}  // namespace

Result<std::vector<SearchResult>> SearchEngine::filename_search(
    std::string_view query, size_t limit, const SearchFilters& filters) const {
    VANTOREL_ASSIGN_OR_RETURN(SharedFiles files, get_files());
    const FileNameQuery q = FileNameQuery::prepare(query, filters);
    const FileNameTable& table = files->name_table();

    // Every word of the groups (term, then alternatives) against every distinct name token.
    std::vector<size_t> first_word(q.groups.size());
    std::vector<std::pair<std::string_view, bool>> query_words;  // text, counts only when equal
    for (size_t g = 0; g < q.groups.size(); ++g) {
        first_word[g] = query_words.size();
        query_words.emplace_back(q.groups[g].term, equal_token_only(q.groups[g].term, false));
        for (const std::string& a : q.groups[g].alternatives) query_words.emplace_back(a, true);
    }
    std::vector<uint64_t> word_bits;
    for (const auto& [word, equal_only] : query_words) word_bits.push_back(byte_bits(word));
    const size_t distinct = table.distinct_token_count();
    std::vector<TokenMatch> matches(query_words.size() * distinct);
    // Path segments: the query tokens that count in them (then folders, parents first).
    const size_t token_count = q.tokens.size();
    const size_t words = (token_count + 63) / 64;
    const size_t segment_count = token_count ? table.segment_count() : 0;
    std::vector<uint64_t> token_bits;
    for (const std::string& t : q.tokens) token_bits.push_back(byte_bits(t));
    TokenBits segments(segment_count, words);
    TokenBits folders(token_count ? table.folders().size() : 0, words);
    // The distinct tokens, then the segments, in one pass over the pool.
    ml::parallel_for(
        static_cast<int64_t>(distinct + segment_count), kNamesPerPart,
        [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                if (static_cast<size_t>(i) < distinct) {
                    const auto t = static_cast<uint32_t>(i);
                    const std::string_view token = table.distinct_token(t);
                    for (size_t w = 0; w < query_words.size(); ++w) {
                        const auto& [word, equal_only] = query_words[w];
                        matches[w * distinct + t] =
                            equal_only ? (token == word ? TokenMatch::Equal : TokenMatch::None)
                                       : token_match(word, token, true);
                    }
                    continue;
                }
                const auto s = static_cast<uint32_t>(static_cast<size_t>(i) - distinct);
                const std::string_view text = table.segment(s);
                const uint64_t bits = table.segment_bits(s);
                uint64_t* row = segments.row(s);
                for (size_t k = 0; k < token_count; ++k) {
                    if (bits_may_hold(bits, token_bits[k]) && token_in_segment(text, q.tokens[k])) {
                        row[k / 64] |= uint64_t{1} << (k % 64);
                    }
                }
            }
        });

    // Names: the score when some group touches the name (NaN: none does).
    std::vector<double> by_name(table.name_count());
    ml::parallel_for(
        static_cast<int64_t>(by_name.size()), kNamesPerPart, [&](int64_t begin, int64_t end) {
            for (int64_t n = begin; n < end; ++n) {
                const uint32_t id = static_cast<uint32_t>(n);
                const std::span<const uint32_t> tokens = table.token_ids(id);
                const std::string_view lower_name = table.lower_name(id);
                const uint64_t bits = table.name_bits(id);
                by_name[id] = name_match_score_by(lower_name, q, [&](size_t g, size_t k) {
                                  const size_t w = first_word[g] + k;
                                  const TokenMatch* row = matches.data() + w * distinct;
                                  TokenMatch best = TokenMatch::None;
                                  for (uint32_t t : tokens) best = std::max(best, row[t]);
                                  // A name that lacks one of the word's bytes cannot hold it:
                                  // it is not searched.
                                  const std::string_view held = bits_may_hold(bits, word_bits[w])
                                                                    ? lower_name
                                                                    : std::string_view();
                                  return word_value(query_words[w].first, k > 0, best, held);
                              }).value_or(std::nan(""));
            }
        });

    if (token_count > 0) {
        const auto list = table.folders();
        for (size_t d = 0; d < list.size(); ++d) {
            uint64_t* row = folders.row(d);
            const uint64_t* own = segments.row(list[d].segment);
            const uint64_t* parent =
                list[d].parent == FileNameTable::kNone ? nullptr : folders.row(list[d].parent);
            for (size_t w = 0; w < words; ++w) row[w] = own[w] | (parent ? parent[w] : 0);
        }
    }

    const int64_t n = static_cast<int64_t>(files->size());
    const int64_t parts = (n + kFilesPerPart - 1) / kFilesPerPart;
    std::vector<std::vector<ScoredFile>> found(static_cast<size_t>(parts));
    ml::parallel_for(parts, 1, [&](int64_t begin, int64_t end) {
        for (int64_t part = begin; part < end; ++part) {
            std::vector<ScoredFile>& out = found[static_cast<size_t>(part)];
            const size_t last = static_cast<size_t>(std::min(n, (part + 1) * kFilesPerPart));
            for (size_t i = static_cast<size_t>(part * kFilesPerPart); i < last; ++i) {
                const FileNameTable::File& f = table.file(i);
                const double named = by_name[f.name];
                if (std::isnan(named) && token_count == 0) continue;
                if (!passes_filters((*files)[i], filters)) continue;
                if (!std::isnan(named)) {
                    out.push_back({named, static_cast<uint32_t>(i)});
                    continue;
                }
                // No group touches the name: the path's segments get a second chance.
                const uint64_t* own = segments.row(f.segment);
                const uint64_t* folder =
                    f.folder == FileNameTable::kNone ? nullptr : folders.row(f.folder);
                size_t matched = 0;
                for (size_t w = 0; w < words; ++w) {
                    matched +=
                        static_cast<size_t>(std::popcount(own[w] | (folder ? folder[w] : 0)));
                }
                if (matched > 0) {
                    out.push_back(
                        {2.0 * static_cast<double>(matched) / static_cast<double>(token_count),
                         static_cast<uint32_t>(i)});
                }
            }
        }
    });

    std::vector<ScoredFile> all;
    size_t total = 0;
    for (const auto& part : found) total += part.size();
    all.reserve(total);
    for (const auto& part : found) all.insert(all.end(), part.begin(), part.end());
    // Highest first, equal scores in list order: the stable sort's order, for the top only.
    const size_t kept = std::min(limit, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(kept), all.end(),
                      [](const ScoredFile& a, const ScoredFile& b) {
                          return a.score != b.score ? a.score > b.score : a.position < b.position;
                      });
    std::vector<SearchResult> out;
    out.reserve(kept);
    for (size_t i = 0; i < kept; ++i) {
        out.push_back(file_name_result((*files)[all[i].position], all[i].score));
    }
    return out;
}

}  // namespace vantorel::search
