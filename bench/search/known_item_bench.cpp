// Known-item ranking over the corpus of tools/fixtures/make_search_corpus.py (the folder named
// by VANTOREL_SEARCH_CORPUS; skipped without it): its known_items.jsonl holds 200 queries of 3
// or 4 rare words of one chunk, the chunk's file being the answer. For ours (mode "keyword",
// limit 20, current keyword cache), FTS5's bm25() and Xapian's BM25 (keyword_world.h; each
// peer with the words joined by AND and by OR, its ranked chunks collapsed to their files in
// rank order, the first 20 files kept) the share of queries whose answer comes first (R@1)
// and the mean reciprocal rank of the answer among the first 20 files (MRR@20). Ours must
// reach both peers' best form on both figures: min_ratio 1.0 for each. Then ours again with
// each ranking rule switched off alone (what the rule costs or gains here), the file-type
// words' filter of the search entry left out likewise, and what ties cost: how many answers
// share the top score with another file, and ours' figures expected with every run of equal
// scores in random order; and that the pruned channel gives the unpruned reference's results
// for every known-item query. With VANTOREL_KNOWN_ITEM_DETAILS set, every query ours does not
// answer first with the files ranked before the answer, and for each rule the queries whose
// answer it moves.
//
//   VANTOREL_SEARCH_CORPUS=/tmp/corpus build/release/bench/search/bench_search
//     --benchmark_filter=KnownItem
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "keyword_world.h"
#include "search/type_weights.h"

namespace {

using namespace vantorel;

constexpr size_t kFiles = 20;
// Chunks each peer ranks before they are collapsed to files: enough for 20 files.
constexpr int kPeerChunks = 400;
constexpr double kMinKnownItemRatio = 1.0;

struct KnownItem {
    std::string query;
    int64_t file_id = 0;
};

struct Figures {
    double r1 = 0;
    double mrr = 0;
};

// The answer's rank (1-based) among the files, 0 when absent.
size_t rank_of(const std::vector<int64_t>& files, int64_t answer) {
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i] == answer) return i + 1;
    }
    return 0;
}

// Each item's answer rank among the files `files_of` its query gives.
template <typename Files>
std::vector<size_t> ranks_of(const std::vector<KnownItem>& items, Files&& files_of) {
    std::vector<size_t> out;
    out.reserve(items.size());
    for (const KnownItem& item : items) out.push_back(rank_of(files_of(item.query), item.file_id));
    return out;
}

Figures figures_of(const std::vector<size_t>& ranks) {
    Figures f;
    for (size_t rank : ranks) {
        f.r1 += rank == 1 ? 1.0 : 0.0;
        f.mrr += rank == 0 ? 0.0 : 1.0 / static_cast<double>(rank);
    }
    f.r1 /= static_cast<double>(ranks.size());
    f.mrr /= static_cast<double>(ranks.size());
    return f;
}

template <typename Files>
Figures evaluate(const std::vector<KnownItem>& items, Files&& files_of) {
    return figures_of(ranks_of(items, files_of));
}

// What ties do to ours: the answers that share the top score with another file, and the
// figures expected when each run of equal scores is in random order (the answer equally likely
// at every place of its run).
struct TieFigures {
    size_t tied_at_top = 0;
    Figures expected;
};

template <typename Results>
TieFigures tie_figures(const std::vector<KnownItem>& items, Results&& results_of) {
    TieFigures t;
    for (const KnownItem& item : items) {
        const std::vector<search::SearchResult> hits = results_of(item.query);
        size_t at = 0;
        while (at < hits.size() && hits[at].file_id != item.file_id) ++at;
        if (at == hits.size()) continue;
        size_t first = at;
        size_t last = at;
        while (first > 0 && hits[first - 1].score == hits[at].score) --first;
        while (last + 1 < hits.size() && hits[last + 1].score == hits[at].score) ++last;
        const double places = static_cast<double>(last - first + 1);
        if (first == 0) {
            t.expected.r1 += 1.0 / places;
            if (last > 0) ++t.tied_at_top;
        }
        for (size_t p = first; p <= last; ++p) {
            t.expected.mrr += 1.0 / static_cast<double>(p + 1) / places;
        }
    }
    t.expected.r1 /= static_cast<double>(items.size());
    t.expected.mrr /= static_cast<double>(items.size());
    return t;
}

// The files of ranked chunk positions, each once, in rank order, at most kFiles.
std::vector<int64_t> files_of_chunks(const std::vector<size_t>& positions,
                                     const bench::Corpus& corpus) {
    std::vector<int64_t> out;
    for (size_t p : positions) {
        const int64_t id = corpus.chunks[p].file_id;
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        if (out.size() == kFiles) break;
    }
    return out;
}

std::vector<KnownItem> load_known_items(const std::string& folder, const bench::Corpus& corpus,
                                        std::string& error) {
    std::ifstream in(folder + "/known_items.jsonl");
    if (!in) {
        error = folder + "/known_items.jsonl cannot be read (made by make_search_corpus.py)";
        return {};
    }
    std::vector<KnownItem> out;
    for (std::string line; std::getline(in, line);) {
        auto row = nlohmann::json::parse(line, nullptr, false);
        if (row.is_discarded()) {
            error = "known_items.jsonl holds a line that is not JSON";
            return {};
        }
        const auto path = row["path"].get<std::string>();
        const auto at = std::find(corpus.paths.begin(), corpus.paths.end(), path);
        if (at == corpus.paths.end()) {
            error = "a known item's file is not in the corpus: " + path;
            return {};
        }
        out.push_back({row["query"].get<std::string>(), at - corpus.paths.begin() + 1});
    }
    return out;
}

void print_figures(const char* who, const Figures& f) {
    std::printf("known items, %s: R@1 %.3f, MRR@20 %.3f\n", who, f.r1, f.mrr);
}

void BM_KnownItem(benchmark::State& state) {
    std::string error;
    bench::KeywordWorld* world = bench::keyword_world(error);
    if (world == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::vector<KnownItem> items =
        load_known_items(std::getenv("VANTOREL_SEARCH_CORPUS"), world->corpus, error);
    if (items.empty()) {
        state.SkipWithError(error.empty() ? "no known items" : error.c_str());
        return;
    }
    if (!world->install_caches()) {
        state.SkipWithError("the keyword cache is not current");
        return;
    }
    search::SearchEngine& engine = *world->engine;
    search::SearchFilters keyword;
    keyword.mode = "keyword";
    auto results_with = [&](const std::string& q, const search::SearchFilters& filters) {
        auto r = engine.search(q, kFiles, filters);
        return r.ok() ? std::move(*r) : std::vector<search::SearchResult>{};
    };
    auto files_with = [&](const std::string& q, const search::SearchFilters& filters) {
        std::vector<int64_t> files;
        for (const search::SearchResult& hit : results_with(q, filters)) {
            files.push_back(hit.file_id);
        }
        return files;
    };
    auto ours = [&](const std::string& q) { return files_with(q, keyword); };

    for (auto _ : state) {
        const std::vector<size_t> my_ranks = ranks_of(items, ours);
        const Figures mine = figures_of(my_ranks);
        const Figures fts_and = evaluate(items, [&](const std::string& q) {
            return files_of_chunks(world->fts.ranked(bench::fts_form(q, " "), kPeerChunks),
                                   world->corpus);
        });
        const Figures fts_or = evaluate(items, [&](const std::string& q) {
            return files_of_chunks(world->fts.ranked(bench::fts_form(q, " OR "), kPeerChunks),
                                   world->corpus);
        });
        const Figures xapian_and = evaluate(items, [&](const std::string& q) {
            return files_of_chunks(
                world->xapian.ranked(bench::words_of(q), Xapian::Query::OP_AND, kPeerChunks),
                world->corpus);
        });
        const Figures xapian_or = evaluate(items, [&](const std::string& q) {
            return files_of_chunks(
                world->xapian.ranked(bench::words_of(q), Xapian::Query::OP_OR, kPeerChunks),
                world->corpus);
        });
        std::printf("known items: %zu queries over %zu chunks\n", items.size(),
                    world->corpus.chunks.size());
        // Rare words turn on the prefix and typo rules, which the speed queries seldom meet:
        // the pruned channel is checked against its unpruned reference here too.
        size_t same = 0;
        for (const KnownItem& item : items) {
            same += bench::same_as_unpruned(engine, item.query, kFiles, keyword) ? 1 : 0;
        }
        std::printf("known items as the unpruned reference's: %zu of %zu queries %s\n", same,
                    items.size(), same == items.size() ? "OK" : "DIFFERENT");
        print_figures("ours (keyword mode)", mine);
        print_figures("FTS5 bm25(), AND", fts_and);
        print_figures("FTS5 bm25(), OR", fts_or);
        print_figures("Xapian BM25, AND", xapian_and);
        print_figures("Xapian BM25, OR", xapian_or);
        const double best_r1 = std::max({fts_and.r1, fts_or.r1, xapian_and.r1, xapian_or.r1});
        const double best_mrr = std::max({fts_and.mrr, fts_or.mrr, xapian_and.mrr, xapian_or.mrr});
        auto line = [](const char* what, double ours_value, double peer_value) {
            const double ratio = ours_value / peer_value;
            std::printf(
                "known items %s: ours / best peer %.3f / %.3f, ratio %.3f (min_ratio %.1f) %s\n",
                what, ours_value, peer_value, ratio, kMinKnownItemRatio,
                ratio >= kMinKnownItemRatio ? "OK" : "BELOW LIMIT");
        };
        line("R@1", mine.r1, best_r1);
        line("MRR@20", mine.mrr, best_mrr);

        // What each ranking rule of ours does here: the figures with every rule but that one.
        using Rule = bool search::KeywordRules::*;
        const std::pair<const char*, Rule> rules[] = {
            {"idf of every query token", &search::KeywordRules::idf_floor},
            {"prefix and typo matching", &search::KeywordRules::fuzzy},
            {"short-chunk damping", &search::KeywordRules::length_damping},
            {"coverage factor", &search::KeywordRules::coverage},
            {"phrase boost", &search::KeywordRules::phrase_boost},
            {"file-type weight", &search::KeywordRules::type_weight},
            {"log damping", &search::KeywordRules::log_damping},
            {"one result per file (junk damping)", &search::KeywordRules::file_dedupe},
            {"per-name-cluster limit", &search::KeywordRules::cluster_dedupe},
        };
        const bool details = std::getenv("VANTOREL_KNOWN_ITEM_DETAILS") != nullptr;
        auto print_without = [&](const char* name, const std::vector<size_t>& ranks) {
            const Figures f = figures_of(ranks);
            std::printf(
                "known items, ours without the %s: R@1 %.3f, MRR@20 %.3f (with it %.3f, %.3f)\n",
                name, f.r1, f.mrr, mine.r1, mine.mrr);
            for (size_t i = 0; details && i < items.size(); ++i) {
                if (ranks[i] != my_ranks[i]) {
                    std::printf("    [%s] answer at %zu with it, %zu without\n",
                                items[i].query.c_str(), my_ranks[i], ranks[i]);
                }
            }
        };
        for (const auto& [name, rule] : rules) {
            search::KeywordRules without;
            without.*rule = false;
            engine.set_keyword_rules(without);
            print_without(name, ranks_of(items, ours));
        }
        engine.set_keyword_rules({});
        // The search entry narrows a query holding a type word ("drawings", "pdf") to that
        // type's files before any channel ranks; a person may turn that off per search.
        search::SearchFilters untyped = keyword;
        untyped.no_auto_type_filter = true;
        print_without(
            "file-type words' filter (noAutoTypeFilter)",
            ranks_of(items, [&](const std::string& q) { return files_with(q, untyped); }));

        const TieFigures ties =
            tie_figures(items, [&](const std::string& q) { return results_with(q, keyword); });
        std::printf(
            "known items, ours: %zu answers share the top score with another file; with equal "
            "scores in random order R@1 %.3f, MRR@20 %.3f expected (in chunk order %.3f, %.3f)\n",
            ties.tied_at_top, ties.expected.r1, ties.expected.mrr, mine.r1, mine.mrr);

        // With VANTOREL_KNOWN_ITEM_DETAILS set: each query that ours does not answer first,
        // with the answer's rank and the files ranked before it.
        if (details) {
            for (size_t k = 0; k < items.size(); ++k) {
                const KnownItem& item = items[k];
                if (my_ranks[k] == 1) continue;
                const std::vector<search::SearchResult> hits = results_with(item.query, keyword);
                const size_t fts_rank =
                    rank_of(files_of_chunks(
                                world->fts.ranked(bench::fts_form(item.query, " OR "), kPeerChunks),
                                world->corpus),
                            item.file_id);
                const size_t xapian_rank =
                    rank_of(files_of_chunks(world->xapian.ranked(bench::words_of(item.query),
                                                                 Xapian::Query::OP_OR, kPeerChunks),
                                            world->corpus),
                            item.file_id);
                std::printf("[%s] answer %s at %zu of %zu (FTS5 OR at %zu, Xapian OR at %zu)\n",
                            item.query.c_str(),
                            world->files[static_cast<size_t>(item.file_id - 1)].path.c_str(),
                            my_ranks[k], hits.size(), fts_rank, xapian_rank);
                const size_t shown = my_ranks[k] == 0 ? 3 : my_ranks[k];
                for (size_t i = 0; i < hits.size() && i < shown; ++i) {
                    std::printf("    %zu. %.4f %s #%lld\n", i + 1, hits[i].score,
                                hits[i].file_path.c_str(),
                                static_cast<long long>(hits[i].chunk_index));
                }
            }
        }
        size_t junk_answers = 0;
        for (const KnownItem& item : items) {
            const FileRecord& f = world->files[static_cast<size_t>(item.file_id - 1)];
            junk_answers += search::is_junk_file(f.path, f.filename) ? 1 : 0;
        }
        std::printf("known items whose answer is a junk file: %zu of %zu\n", junk_answers,
                    items.size());
    }
}

}  // namespace

BENCHMARK(BM_KnownItem)->Unit(benchmark::kMillisecond)->Iterations(1);
