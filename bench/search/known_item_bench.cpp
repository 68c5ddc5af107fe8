// Known-item ranking over the corpus of tools/fixtures/make_search_corpus.py (the folder named
// by VANTOREL_SEARCH_CORPUS; skipped without it): its known_items.jsonl holds 200 queries of 3
// or 4 rare words of one chunk, the chunk's file being the answer. For ours (mode "keyword",
// limit 20, current keyword cache), FTS5's bm25() and Xapian's BM25 (keyword_world.h; each
// peer with the words joined by AND and by OR, its ranked chunks collapsed to their files in
// rank order, the first 20 files kept) the share of queries whose answer comes first (R@1)
// and the mean reciprocal rank of the answer among the first 20 files (MRR@20). Ours must
// reach both peers' best form on both figures: min_ratio 1.0 for each. Then ours again with
// each ranking rule switched off alone (what the rule costs or gains here), and, with
// VANTOREL_KNOWN_ITEM_DETAILS set, every query ours does not answer first with the files ranked
// before the answer.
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

template <typename Files>
Figures evaluate(const std::vector<KnownItem>& items, Files&& files_of) {
    Figures f;
    for (const KnownItem& item : items) {
        const size_t rank = rank_of(files_of(item.query), item.file_id);
        f.r1 += rank == 1 ? 1.0 : 0.0;
        f.mrr += rank == 0 ? 0.0 : 1.0 / static_cast<double>(rank);
    }
    f.r1 /= static_cast<double>(items.size());
    f.mrr /= static_cast<double>(items.size());
    return f;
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
    auto ours = [&](const std::string& q) {
        std::vector<int64_t> files;
        auto r = engine.search(q, kFiles, keyword);
        if (r.ok()) {
            for (const search::SearchResult& hit : *r) files.push_back(hit.file_id);
        }
        return files;
    };

    for (auto _ : state) {
        const Figures mine = evaluate(items, ours);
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
        for (const auto& [name, rule] : rules) {
            search::KeywordRules without;
            without.*rule = false;
            engine.set_keyword_rules(without);
            const Figures f = evaluate(items, ours);
            std::printf(
                "known items, ours without the %s: R@1 %.3f, MRR@20 %.3f (with it %.3f, %.3f)\n",
                name, f.r1, f.mrr, mine.r1, mine.mrr);
        }
        engine.set_keyword_rules({});

        // With VANTOREL_KNOWN_ITEM_DETAILS set: each query that ours does not answer first,
        // with the answer's rank and the files ranked before it.
        if (std::getenv("VANTOREL_KNOWN_ITEM_DETAILS") != nullptr) {
            for (const KnownItem& item : items) {
                auto r = engine.search(item.query, kFiles, keyword);
                if (!r.ok()) continue;
                std::vector<int64_t> files;
                for (const search::SearchResult& hit : *r) files.push_back(hit.file_id);
                const size_t rank = rank_of(files, item.file_id);
                if (rank == 1) continue;
                const size_t fts_rank =
                    rank_of(files_of_chunks(
                                world->fts.ranked(bench::fts_form(item.query, " OR "), kPeerChunks),
                                world->corpus),
                            item.file_id);
                std::printf("[%s] answer %s at %zu (FTS5 OR at %zu)\n", item.query.c_str(),
                            world->files[static_cast<size_t>(item.file_id - 1)].path.c_str(), rank,
                            fts_rank);
                for (size_t i = 0; i < r->size() && (rank == 0 ? i < 3 : i < rank); ++i) {
                    std::printf("    %zu. %.4f %s #%lld\n", i + 1, (*r)[i].score,
                                (*r)[i].file_path.c_str(),
                                static_cast<long long>((*r)[i].chunk_index));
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
