/*
 * Searches the index and serves what surrounds a search: history, saved views, preferences, query
 * analysis, similar files and recent files. A search runs in the engine under its lock, then
 * through the re-ranker on the blocking pool where that applies, and is cut to the wanted count;
 * its history row is written on the side. Concurrent searches share one cancel slot in the
 * application state, where the newest raises the token of the one before. Similar files bypass the
 * engine and combine stored vectors with file records.
 */
#include "commands/search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/blocking_pool_call.h"
#include "core/logging.h"
#include "core/saturating.h"
#include "core/score_order.h"
#include "core/settings_keys.h"
#include "core/system_info.h"
#include "core/text_case.h"
#include "core/time_format.h"
#include "core/utf8.h"
#include "ml/mean_vector.h"
#include "ml/tokenizer/unicode_text.h"
#include "ml/vector_store.h"
#include "search/query_analysis.h"
#include "search/rerank.h"
#include "search/search_engine.h"
#include "search/search_filters.h"
#include "search/search_result.h"

namespace vantorel {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kSearchLogTarget = "app_lib::commands::search";

// The engine is asked for twice the hits wanted (the re-ranker's pool), never more than this.
constexpr size_t kEngineLimitCap = 60;
// How much of the query a log line carries.
constexpr size_t kLoggedQueryBytes = 30;
// Bounds on what the page may store.
constexpr size_t kMaxViewFiltersBytes = 8192;
// Counted in bytes, not characters: in a script that takes three bytes a letter, 85 letters fit.
constexpr size_t kMaxViewNameBytes = 256;
constexpr int64_t kHistoryRows = 10;

// Whole milliseconds, cut and not rounded: 1.9 ms gives 1. The steady clock keeps changes of the
// system time out of the figure.
int64_t ms_since(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
        .count();
}

Json hits_json(const std::vector<search::SearchResult>& hits) {
    Json out = Json::array();
    for (const search::SearchResult& h : hits) out.push_back(search::to_json(h));
    return out;
}

// Hits of any other mode keep the engine's order.
bool reranked_mode(search::SearchMode mode) {
    return mode == search::SearchMode::Semantic || mode == search::SearchMode::Hybrid;
}

// Whether the hits keep their fused order because re-ranking would first load the model beside
// an index run on a low-memory machine. The flag and the state are read without waiting, so a
// first load still running in another search never holds this one up.
bool rerank_deferred(const AppState& state) {
    // A missing re-ranker also counts as not loaded, so the function can return true without one;
    // the caller tests the pointer itself.
    const bool loaded = state.reranker && state.reranker->is_loaded();
    if (loaded) return false;
    // The state's own source of the figure goes first and the system's is the fallback. A machine
    // exactly at the limit counts as low on memory, and without an activity flag nothing is
    // deferred.
    const uint64_t ram = state.total_ram_mb ? state.total_ram_mb() : total_ram_mb();
    return ram <= kLowMemoryMb && state.summary_activity && state.summary_activity->load();
}

// apply_rerank with the state's re-ranker on the blocking pool.
Result<std::vector<search::SearchResult>> rerank_on_pool(CommandContext& c,
                                                         const std::string& query,
                                                         std::vector<search::SearchResult> hits) {
    // The state must hold a re-ranker, since the pointer is dereferenced as it is. The scorer is
    // made on this side and moved into the work together with the hits, which spares a copy of
    // them.
    search::RerankScorer scorer = search::reranker_scorer(*c.state.reranker);
    return on_blocking_pool(
        c.app, "re-rank worker failed: ",
        [scorer = std::move(scorer), query,
         hits = std::move(hits)]() mutable -> Result<std::vector<search::SearchResult>> {
            return search::apply_rerank(scorer, query, std::move(hits));
        });
}

Result<Json> search_command(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string query, c.args.required<std::string>("query"));
    VANTOREL_ASSIGN_OR_RETURN(uint64_t top_k, c.args.required<uint64_t>("topK"));
    VANTOREL_ASSIGN_OR_RETURN(
        search::SearchFilters filters,
        c.args.required_with<search::SearchFilters>(
            "filters", [](const Json& v) { return search::read_search_filters(v); }));
    AppState& state = c.state;
    // A refused search leaves the one in flight alone: no token is touched.
    if (state.app_mode.load() == AppMode::Gaming)
        return Error(ErrorCode::unavailable, "mode_blocked:gaming");
    if (!state.search_engine)
        return Error(ErrorCode::unavailable, "the search engine is not ready");
    // Started after the arguments and the refusals, so total_ms covers the lock wait, the search
    // and the re-ranking.
    const SteadyClock::time_point t0 = SteadyClock::now();

    // The newest search owns the slot; the one it replaces stops at the engine's next check.
    // The slot's lock is held for the swap only, never while anything is awaited.
    const search::SearchCancel token;
    // Storing the new token and fetching the old one is a single step; with two, searches arriving
    // together could both raise the same predecessor and leave one of themselves running
    // unnoticed.
    if (std::optional<search::SearchCancel> previous = state.search_cancel.exchange(token))
        previous->raise();
    // Copies of a token share one flag, so a raise through the slot is seen both by the engine and
    // by the checks below.
    filters.cancel = token;

    std::vector<search::SearchResult> hits;
    int64_t lock_ms = 0, search_ms = 0;
    {
        // The wait for the lock is timed apart from the search, so that the log tells a busy
        // engine from a slow query.
        const SteadyClock::time_point asked = SteadyClock::now();
        auto engine = state.search_engine->lock();
        lock_ms = ms_since(asked);
        // A newer search may have come in during the wait. This one then answers with an empty
        // list, not an error, and the engine is not run for it.
        if (token.is_raised()) return Json::array();
        // For 10 wanted hits the engine is asked for 20; for 50 the double is 100 and the cap
        // makes it 60. The saturating product keeps a huge top_k from wrapping round to a small
        // limit.
        const size_t limit = std::min(saturating_mul(top_k, 2), kEngineLimitCap);
        const SteadyClock::time_point searched = SteadyClock::now();
        auto found = engine->search(query, limit, filters);
        search_ms = ms_since(searched);
        if (!found.ok()) return std::move(found).error();
        hits = std::move(*found);
    }  // the engine's lock goes here: re-ranking, the log line and the history run without it
    // A raise during the engine's run may have cut the hits short, so they are dropped here and
    // not re-ranked.
    if (token.is_raised()) return Json::array();

    const SteadyClock::time_point rerank_start = SteadyClock::now();
    const bool deferred = rerank_deferred(state);
    // The exchange lets one search write the line: it finds false and leaves true for the next.
    // Testing `deferred` first keeps searches that are not deferred from using up the flag.
    if (deferred && !state.rerank_deferral_logged->exchange(true)) {
        VLOG_INFO(kSearchLogTarget,
                  "[search] rerank deferred: low-memory machine, index run active, reranker not "
                  "loaded yet (BM25 + bi-encoder order until the run ends)");
    }
    // A single hit has no order to improve, so re-ranking starts at two.
    if (reranked_mode(search::search_mode_of(filters.mode)) && hits.size() >= 2 && !deferred &&
        state.reranker) {
        VANTOREL_ASSIGN_OR_RETURN(hits, rerank_on_pool(c, query, std::move(hits)));
    }
    const int64_t rerank_ms = ms_since(rerank_start);
    // Cut only after re-ranking: with 10 wanted, a hit that the engine put in 15th place can still
    // move up into the answer.
    if (hits.size() > top_k) hits.resize(static_cast<size_t>(top_k));
    const int64_t total_ms = ms_since(t0);

    // The bound moves back to the start of a character. One ASCII letter followed by two-byte
    // letters is cut at 29 bytes, because byte 30 lies inside a letter.
    const std::string_view logged(query.data(), floor_char_boundary(query, kLoggedQueryBytes));
    VLOG_INFO(kSearchLogTarget,
              "search q\u00ab{}\u00bb mode={} lock_ms={} search_ms={} rerank_ms={} total_ms={} "
              "results={} cancelled={}",
              log_user_text(logged), log_user_text(filters.mode), lock_ms, search_ms, rerank_ms,
              total_ms, hits.size(), token.is_raised());

    // A search superseded while re-ranking still answers, but only the newest is recorded.
    if (token.is_raised()) return hits_json(hits);
    if (state.db) {
        // The record owns copies of all it uses, the database handle included, since it may run
        // after this command has answered. The count is that of the hits returned, after the cut.
        auto record = [db = *state.db, query, mode = filters.mode,
                       count = static_cast<int64_t>(hits.size()), total_ms] {
            // The history is a convenience: a failed write costs the search nothing.
            (void)db.add_search_history(query, mode, count, total_ms);
        };
        // Without a runtime there is no pool to post to, so the row is written here, before the
        // answer.
        if (c.app.runtime)
            c.app.runtime->blocking().post(std::move(record));
        else
            record();
    }
    return hits_json(hits);
}

Result<Json> get_search_history(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto rows, c.state.db->get_search_history(kHistoryRows));
    Json out = Json::array();
    for (const SearchHistoryRecord& r : rows) out.push_back(to_json(r));
    return out;
}

Result<Json> list_views(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto views, c.state.db->list_views());
    Json out = Json::array();
    for (const SavedViewRecord& v : views) out.push_back(to_json(v));
    return out;
}

Result<Json> save_view(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string name, c.args.required<std::string>("name"));
    VANTOREL_ASSIGN_OR_RETURN(std::string filters, c.args.required<std::string>("filtersJson"));
    // The page's own text, stored verbatim, but bounded like the preferences it mirrors.
    if (name.size() > kMaxViewNameBytes) return Error("view name too long");
    if (filters.size() > kMaxViewFiltersBytes) return Error("view filters too large");
    VANTOREL_TRY(c.state.db->save_view(name, filters));
    return Json(nullptr);
}

Result<Json> delete_view(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(int64_t id, c.args.required<int64_t>("id"));
    VANTOREL_TRY(c.state.db->delete_view(id));
    return Json(nullptr);
}

Result<Json> get_search_prefs(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(auto prefs, c.state.db->get_setting(settings::kSearchPrefs));
    // Preferences never stored come back as null, which the page can tell from an empty text.
    // Stored ones go out as a JSON string, not as a parsed object.
    return prefs ? Json(*prefs) : Json(nullptr);
}

Result<Json> set_search_prefs(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string prefs, c.args.required<std::string>("prefs"));
    // Checked before the write, so refused preferences leave the stored ones in place.
    VANTOREL_TRY(settings::check_search_prefs(prefs));
    VANTOREL_TRY(c.state.db->set_setting(settings::kSearchPrefs, prefs));
    return Json(nullptr);
}

Result<Json> analyze_query(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string query, c.args.required<std::string>("query"));
    // The engine reads no more of a query than this; neither does the analysis.
    const std::string_view text(query.data(),
                                floor_char_boundary(query, search::SearchEngine::kMaxQueryBytes));
    // Stays an empty array when the query names no file type, so the field is a list in either
    // case.
    Json extensions = Json::array();
    if (auto types = search::extract_type_filter(text))
        for (std::string& e : *types) extensions.push_back(std::move(e));
    Json out = Json::object();
    out["intent"] = std::string(search::intent_name(search::detect_intent(text)));
    out["suggested_extensions"] = std::move(extensions);
    return out;
}

// No page asks for more; the candidate read binds one parameter per file, at most 3 × this.
constexpr uint64_t kMaxSimilarFiles = 1000;
constexpr int64_t kMaxRecentFiles = 1000;

// The path's pieces between slashes and backslashes, empty ones kept.
std::vector<std::string_view> path_pieces(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // Runs one step past the last character so that the final piece is closed like the others:
    // "/a/b.txt" gives "", "a" and "b.txt", and an empty path gives one empty piece. The pieces
    // are views into `path` and must not outlive it.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            out.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// What a candidate adds to its content similarity: the same extension, a close size, a shared
// folder and a close modification date.
double closeness_bonus(const FileRecord& source, const FileRecord& candidate) {
    // The four weights, 0.05, 0.03, 0.04 and 0.02, add up to 0.14, which complements the 0.86
    // given to the content in find_similar_files. Case is ignored here, and two files without an
    // extension count as a match.
    const double extension =
        to_lower(source.extension) == to_lower(candidate.extension) ? 0.05 : 0.0;
    const double a = static_cast<double>(source.size_bytes);
    const double b = static_cast<double>(candidate.size_bytes);
    // The gap is a share of the larger size: 80 and 100 bytes give 0.2, which earns 0.03 times
    // 0.8, or 0.024. The 1.0 prevents a division by zero when both files are empty.
    const double size_gap = std::abs(a - b) / std::max({a, b, 1.0});
    const auto from = path_pieces(source.path);
    const auto to = path_pieces(candidate.path);
    size_t shared = 0;
    while (shared < from.size() && shared < to.size() && from[shared] == to[shared]) ++shared;
    // Pieces count from the root up to the first difference. "/a/b/x.txt" and "/a/c/y.txt" share
    // "" and "a", 2 pieces of 4, which earns 0.04 times 0.5, or 0.02.
    const double path_share = static_cast<double>(shared) /
                              static_cast<double>(std::max({from.size(), to.size(), size_t{1}}));
    // Stays 0 unless both dates can be parsed, so an unreadable date costs a file this part of the
    // bonus and nothing else.
    double date = 0;
    auto t0 = parse_rfc3339(source.modified_at);
    auto t1 = parse_rfc3339(candidate.modified_at);
    if (t0.ok() && t1.ok()) {
        const auto apart = *t0 > *t1 ? *t0 - *t1 : *t1 - *t0;
        // Whole days, so 36 hours count as 1. A distance of 73 days is a fifth of a year and earns
        // 0.02 times 0.8, or 0.016; from 365 days on it earns nothing.
        const double days =
            static_cast<double>(std::chrono::duration_cast<std::chrono::days>(apart).count());
        date = 0.02 * (1 - std::min(days / 365.0, 1.0));
    }
    return extension + 0.03 * (1 - size_gap) + 0.04 * path_share + date;
}

// Merges the file's own chunk vectors into one query vector, finds the stored vectors closest to
// it, keeps the best score per file and ranks those files with the closeness bonus added. A file
// without chunks, record or vectors gets an empty list and not an error.
Result<Json> find_similar_files(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(int64_t file_id, c.args.required<int64_t>("fileId"));
    VANTOREL_ASSIGN_OR_RETURN(uint64_t top_k, c.args.required<uint64_t>("topK"));
    AppState& state = c.state;
    if (state.app_mode.load() == AppMode::Gaming)
        return Error(ErrorCode::unavailable, "mode_blocked:gaming");
    top_k = std::min(top_k, kMaxSimilarFiles);
    VANTOREL_ASSIGN_OR_RETURN(auto chunks, state.db->get_chunks_by_file(file_id));
    if (chunks.empty()) return Json::array();
    VANTOREL_ASSIGN_OR_RETURN(auto source, state.db->get_file_by_id(file_id));
    if (!source) return Json::array();

    // Best similarity per candidate file; the store's lock is held for the scan only.
    std::map<int64_t, float> best;
    {
        auto store = state.vector_store->lock();
        // These are pointers to the store's entries, so they may be used only while the lock above
        // is held.
        const auto vectors = store->get_vectors_by_file(file_id);
        if (vectors.empty()) return Json::array();
        // A longer vector is cut to the store's width, a shorter one adds to the leading
        // components.
        std::vector<float> query(static_cast<size_t>(store->dimension), 0.0f);
        for (const ml::VectorEntry* v : vectors) ml::add_leading(query, v->vector);
        // Takes the number of vectors added, which the check above has kept from being zero.
        ml::finish_mean(query, vectors.size());
        // Several hits may belong to one file and fold into a single entry, hence three times as
        // many as the files wanted: for 5 files, 15 vectors are asked for.
        for (const ml::VectorHit& hit :
             store->search_by_vector(query, saturating_mul(top_k, uint64_t{3}), file_id)) {
            // A new file starts at 0, so one whose hits all score below that keeps 0. Otherwise
            // the highest hit stands: 0.4, 0.7 and 0.5 leave 0.7.
            float& s = best.try_emplace(hit.file_id, 0.0f).first->second;
            if (hit.score > s) s = hit.score;
        }
    }
    if (best.empty()) return Json::array();
    std::vector<int64_t> ids;
    ids.reserve(best.size());
    for (const auto& [id, s] : best) ids.push_back(id);
    VANTOREL_ASSIGN_OR_RETURN(auto candidates, state.db->get_files_by_ids(ids));

    std::vector<std::pair<double, Json>> scored;
    scored.reserve(candidates.size());
    for (const FileRecord& f : candidates) {
        // A similarity of 0.8 with a bonus of 0.1 scores 0.688 plus 0.1, or 0.788. The content
        // outweighs the rest, and the bonus mainly separates files of nearly equal similarity.
        const double score = 0.86 * static_cast<double>(best[f.id]) + closeness_bonus(*source, f);
        Json o = Json::object();
        o["chunk_text"] = "";
        o["extension"] = f.extension;
        o["file_id"] = f.id;
        o["file_path"] = f.path;
        o["filename"] = f.filename;
        o["match_type"] = "similar";
        o["modified_at"] = f.modified_at;
        o["score"] = score;
        o["size_bytes"] = f.size_bytes;
        scored.emplace_back(score, std::move(o));
    }
    // All candidates are sorted before the cut to top_k, because the bonus can lift a file above
    // one with a higher similarity.
    sort_by_score_keeping_nan(scored, [](const auto& entry) { return entry.first; });
    Json out = Json::array();
    for (size_t i = 0; i < scored.size() && i < top_k; ++i)
        out.push_back(std::move(scored[i].second));
    return out;
}

Result<Json> get_distinct_metadata_values(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string field, c.args.required<std::string>("field"));
    VANTOREL_ASSIGN_OR_RETURN(auto values, c.state.db->get_distinct_metadata_values(field));
    Json out = Json::array();
    for (std::string& v : values) out.push_back(std::move(v));
    return out;
}

Result<Json> get_recent_files(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(int64_t limit, c.args.required<int64_t>("limit"));
    VANTOREL_ASSIGN_OR_RETURN(std::optional<int64_t> offset, c.args.optional<int64_t>("offset"));
    // A negative limit becomes 0 here; SQLite would read a negative LIMIT as no limit at all. A
    // limit of 5,000 becomes 1,000.
    limit = std::clamp<int64_t>(limit, 0, kMaxRecentFiles);
    // A missing or negative offset starts at the first row.
    const int64_t from = std::max<int64_t>(offset.value_or(0), 0);
    VANTOREL_ASSIGN_OR_RETURN(auto page, c.state.db->get_recent_files_paginated(limit, from));
    Json files = Json::array();
    for (const FileRecord& f : page.first) {
        Json o = Json::object();
        o["chunk_count"] = f.chunk_count;
        o["extension"] = f.extension;
        o["filename"] = f.filename;
        o["id"] = f.id;
        o["indexed_at"] = f.indexed_at;
        o["modified_at"] = f.modified_at;
        o["path"] = f.path;
        o["size_bytes"] = f.size_bytes;
        files.push_back(std::move(o));
    }
    Json out = Json::object();
    out["files"] = std::move(files);
    out["total"] = page.second;
    return out;
}

}  // namespace

// The database, and for similar files the vector store, must be in the state before these commands
// are served, because the handlers that need them use them directly.
void add_search_commands(CommandTable& table) {
    table.add("search", CommandRuns::AsTask, search_command);
    table.add("get_search_history", CommandRuns::AsTask, get_search_history);
    table.add("clear_search_history", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        VANTOREL_TRY(c.state.db->clear_search_history());
        return Json(nullptr);
    });
    table.add("list_views", CommandRuns::AsTask, list_views);
    table.add("save_view", CommandRuns::AsTask, save_view);
    table.add("delete_view", CommandRuns::AsTask, delete_view);
    table.add("get_search_prefs", CommandRuns::AsTask, get_search_prefs);
    table.add("set_search_prefs", CommandRuns::AsTask, set_search_prefs);
    table.add("analyze_query", CommandRuns::AsTask, analyze_query);
    table.add("find_similar_files", CommandRuns::AsTask, find_similar_files);
    table.add("get_distinct_metadata_values", CommandRuns::AsTask, get_distinct_metadata_values);
    table.add("get_recent_files", CommandRuns::AsTask, get_recent_files);
}

}  // namespace vantorel
