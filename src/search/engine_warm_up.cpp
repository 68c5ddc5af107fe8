#include "search/engine_warm_up.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include "core/logging.h"

namespace vantorel::search {

namespace {
constexpr const char* kTarget = "app_lib::search";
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
        VLOG_INFO(kTarget, "BM25 cache warmed (off-lock): {} docs, {:.1f} avg len, {} unique terms",
                  docs, avg_len, unique_terms);
    }
    return {};
}

void warm_search_caches(const SharedSearchEngine& engine) {
    auto locked = engine.lock();
    locked->invalidate_caches();
    if (Status st = locked->warm_bm25_cache(); !st.ok())
        VLOG_WARN(kTarget, "Failed to warm BM25 cache: {}", st.error().message());
}

}  // namespace vantorel::search
