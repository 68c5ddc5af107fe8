// The file-name channel of `SearchEngine`: every file that passes the filters, scored by its
// name (or path) against the query's term groups, over the data-parallel pool.
#include <algorithm>

#include "ml/tensor/compute_pool.h"
#include "search/file_name_match.h"
#include "search/search_engine.h"

namespace vantorel::search {

namespace {

constexpr int64_t kFilesPerPart = 4096;

struct ScoredFile {
    double score;
    uint32_t position;  // in the file list: equal scores keep list order
};

}  // namespace

Result<std::vector<SearchResult>> SearchEngine::filename_search(
    std::string_view query, size_t limit, const SearchFilters& filters) const {
    VANTOREL_ASSIGN_OR_RETURN(SharedFiles files, get_files());
    const FileNameQuery q = FileNameQuery::prepare(query, filters);
    const FileNameTable& table = files->name_table();

    const int64_t n = static_cast<int64_t>(files->size());
    const int64_t parts = (n + kFilesPerPart - 1) / kFilesPerPart;
    std::vector<std::vector<ScoredFile>> found(static_cast<size_t>(parts));
    ml::parallel_for(parts, 1, [&](int64_t begin, int64_t end) {
        std::vector<std::string_view> tokens;
        for (int64_t part = begin; part < end; ++part) {
            std::vector<ScoredFile>& out = found[static_cast<size_t>(part)];
            const size_t last = static_cast<size_t>(std::min(n, (part + 1) * kFilesPerPart));
            for (size_t i = static_cast<size_t>(part * kFilesPerPart); i < last; ++i) {
                if (!passes_filters((*files)[i], filters)) continue;
                tokens.clear();
                for (size_t k = 0; k < table.token_count(i); ++k)
                    tokens.push_back(table.token(i, k));
                if (auto s = file_name_score(tokens, table.lower_name(i), table.lower_path(i), q)) {
                    out.push_back({*s, static_cast<uint32_t>(i)});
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
    for (size_t i = 0; i < kept; ++i)
        out.push_back(file_name_result((*files)[all[i].position], all[i].score));
    return out;
}

}  // namespace vantorel::search
