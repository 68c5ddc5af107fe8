#include "search/engine_warm_up.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "core/logging.h"

namespace vantorel::search {

namespace {
constexpr const char* kEngineWarmUpLogTarget = "app_lib::search";
}  // namespace

Status build_and_install_warm_cache(const SharedSearchEngine& engine, const WarmUpHooks& hooks) {
    std::optional<Database> db;
    uint64_t generation = 0;
    SearchEngine::CacheBuilder builder;
    {
        auto locked = engine.lock();
        db = locked->db();
        generation = locked->cache_generation();
        builder = locked->cache_builder();
    }

    VANTOREL_ASSIGN_OR_RETURN(auto chunk_rows, db->get_all_chunks());
    VANTOREL_ASSIGN_OR_RETURN(auto file_rows, db->get_all_files());
    if (chunk_rows.empty()) return {};

    // Phase A: the lists, so searches stop reading rows even before the keyword cache exists.
    auto chunks = std::make_shared<const ChunkList>(std::move(chunk_rows));
    auto files = std::make_shared<const FileList>(std::move(file_rows));
    files->prepare();  // the file-name table and the extension index, built here off the lock
    if (hooks.before_phase_a) hooks.before_phase_a();
    {
        auto locked = engine.lock();
        locked->diagnostics()(
            fmt::format("[Vantorel] Caching {} chunks + {} files in memory (Phase A)",
                        chunks->size(), files->size()));
        locked->install_chunk_file_cache(chunks, files, generation);
    }

    // Phase B, even when Phase A was dropped: the build runs without the lock.
    VANTOREL_ASSIGN_OR_RETURN(BM25Cache cache,
                              run_cache_build(builder, chunks->records(), generation));
    if (hooks.before_phase_b) hooks.before_phase_b();
    {
        auto locked = engine.lock();
        const uint64_t docs = cache.doc_count();
        const double avg_len = cache.avg_len();
        const size_t unique_terms = cache.unique_terms();
        locked->install_bm25_cache(std::move(cache), generation);
        VLOG_INFO(kEngineWarmUpLogTarget,
                  "BM25 cache warmed (off-lock): {} docs, {:.1f} avg len, {} unique terms", docs,
                  avg_len, unique_terms);
    }
    return {};
}

namespace {

// The list without the files whose ids are not among `live` (ascending), prepared for searches;
// null when it holds no such file.
SharedFiles without_deleted(const FileList& files, const std::vector<int64_t>& live) {
    auto alive = [&](const FileRecord& f) {
        return std::binary_search(live.begin(), live.end(), f.id);
    };
    if (std::all_of(files.begin(), files.end(), alive)) return nullptr;
    std::vector<FileRecord> kept;
    kept.reserve(files.size());
    std::copy_if(files.begin(), files.end(), std::back_inserter(kept), alive);
    auto out = std::make_shared<const FileList>(std::move(kept));
    out->prepare();
    return out;
}

// The id of every file row, ascending: a read of the table's narrowest index, not of its rows.
Result<std::vector<int64_t>> live_file_ids(const Database& db) {
    std::vector<int64_t> ids;
    VANTOREL_TRY(db.query("SELECT id FROM files", {}, [&](RowReader& r) {
        ids.push_back(r.i64());
        return Status();
    }));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Every chunk and file row, and the keyword cache built from them for `generation`; nothing
// when there are no chunks.
Result<std::optional<SearchEngine::CacheSet>> read_and_build(
    const Database& db, const SearchEngine::CacheBuilder& builder, uint64_t generation) {
    VANTOREL_ASSIGN_OR_RETURN(auto chunk_rows, db.get_all_chunks());
    VANTOREL_ASSIGN_OR_RETURN(auto file_rows, db.get_all_files());
    if (chunk_rows.empty()) return std::optional<SearchEngine::CacheSet>();
    SearchEngine::CacheSet set;
    set.chunks = std::make_shared<const ChunkList>(std::move(chunk_rows));
    auto files = std::make_shared<const FileList>(std::move(file_rows));
    files->prepare();
    set.files = std::move(files);
    VANTOREL_ASSIGN_OR_RETURN(BM25Cache cache,
                              run_cache_build(builder, set.chunks->records(), generation));
    set.keyword = std::move(cache);
    return std::optional<SearchEngine::CacheSet>(std::move(set));
}

}  // namespace

void warm_search_caches(const SharedSearchEngine& engine, const RebuildHooks& hooks) {
    std::optional<Database> db;
    SearchEngine::CacheBuilder builder;
    SharedFiles served;
    {
        auto locked = engine.lock();
        db = locked->db();
        builder = locked->cache_builder();
        served = locked->installed_files();
    }

    // The change's deleted files leave the caches in use first.
    Result<std::vector<int64_t>> live = live_file_ids(*db);
    if (!live.ok()) {
        engine.lock()->invalidate_caches();
        VLOG_WARN(kEngineWarmUpLogTarget, "Failed to warm BM25 cache: {}", live.error().message());
        return;
    }
    SharedFiles left = served ? without_deleted(*served, *live) : nullptr;
    uint64_t generation = 0;
    {
        auto locked = engine.lock();
        if (locked->installed_files() != served) {
            // Another rebuild installed its lists meanwhile (rare): those are filtered instead.
            served = locked->installed_files();
            left = served ? without_deleted(*served, *live) : nullptr;
        }
        generation = locked->begin_rebuild(left);
    }
    left.reset();  // the replaced list, freed off the lock
    served.reset();
    if (hooks.after_begin) hooks.after_begin();

    Result<std::optional<SearchEngine::CacheSet>> built = read_and_build(*db, builder, generation);
    if (hooks.before_install) hooks.before_install();
    SearchEngine::CacheSet freed;  // declared first so that it is freed after the lock's release
    if (!built.ok() || !*built) {
        {
            auto locked = engine.lock();
            freed = locked->abandon_rebuild(generation);
        }
        if (!built.ok())
            VLOG_WARN(kEngineWarmUpLogTarget, "Failed to warm BM25 cache: {}",
                      built.error().message());
        return;
    }
    SearchEngine::CacheSet& set = **built;
    const BM25Cache& cache = *set.keyword;
    const uint64_t docs = cache.doc_count();
    const double avg_len = cache.avg_len();
    const size_t unique_terms = cache.unique_terms();
    {
        auto locked = engine.lock();
        locked->diagnostics()(fmt::format("[Vantorel] Caching {} chunks + {} files in memory",
                                          set.chunks->size(), set.files->size()));
        freed = locked->install_rebuild(std::move(set), generation);
    }
    VLOG_INFO(kEngineWarmUpLogTarget,
              "BM25 cache warmed (off-lock): {} docs, {:.1f} avg len, {} unique terms", docs,
              avg_len, unique_terms);
}

}  // namespace vantorel::search
