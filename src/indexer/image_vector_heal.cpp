/*
 * Gives image vectors to indexed images that have none, in two ways.
 * `backfill_missing_clip_vectors` only embeds and appends, repeating its pass when another start
 * came meanwhile; `heal_missing_clip_vectors` sends each image through the full single-file
 * re-index. Both compare a snapshot of the file ids in the vector store with the database, work
 * one image at a time under the background-GPU permit, pause after each, and save the store now
 * and then. Each has its own in-flight flag, so one does not keep the other from running.
 */
#include "indexer/image_vector_heal.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <unordered_set>
#include <vector>

#include "core/settings_keys.h"
#include "core/system_info.h"
#include "core/text_case.h"
#include "extract/text_codec.h"
#include "indexer/indexing_pipeline.h"
#include "sched/gpu_permit.h"

namespace vantorel::indexer {

namespace {

// Copies the ids under the store's lock and lets it go on return, so the long pass that follows
// does not hold up other users of the store. A file with several entries counts once.
std::unordered_set<int64_t> file_ids_of(const ml::SharedVectorStore& store) {
    std::unordered_set<int64_t> ids;
    auto locked = store.lock();
    ids.reserve(locked->entries.size());
    for (const ml::VectorEntry& e : locked->entries) ids.insert(e.file_id);
    return ids;
}

// Checks only that the path can be reached by `stat`; the file is not opened.
bool readable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

ClipBackfillSummary backfill_missing_clip_vectors(
    const Database& db, const ml::SharedVectorStore& clip_vector_store,
    const std::shared_ptr<const ImageEmbedder>& clip_embedder, const HealHost& host) {
    const HealEnv env(host);
    ClipBackfillSummary summary;
    IndexerActivity& activity = env.activity();
    InFlightGuard flight(activity.clip_heal_in_flight);
    // The job that holds the flag will see `clip_heal_rerun` and make another pass, so this start
    // is not lost even though its summary says it did not run.
    if (!flight.owns()) {
        activity.clip_heal_rerun.store(true);
        return summary;
    }
    env.info("[clip-heal] CLIP backfill starting");
    activity.backfill_heartbeat();
    if (!semantic_indexing_enabled(db)) {
        env.info("[clip-heal] semantic indexing is off - skipping the CLIP backfill");
        return summary;
    }
    summary.ran = true;

    for (;;) {
        // Cleared before the files are listed: a start that arrives from here on sets it again and
        // leads to another pass, which picks up files this listing missed.
        activity.clip_heal_rerun.store(false);
        activity.backfill_heartbeat();
        if (env.cancelled()) return summary;
        const std::unordered_set<int64_t> held = file_ids_of(clip_vector_store);
        auto files = db.get_all_files();
        if (!files) {
            env.warn(fmt::format("[clip-heal] could not load files: {}", files.error().message()));
            return summary;
        }
        std::vector<FileRecord> work;
        // `is_image_extension` is case-sensitive, so the extension is lower-cased to let "PNG"
        // match.
        for (FileRecord& f : *files)
            if (is_image_extension(to_lower(f.extension)) && !held.contains(f.id))
                work.push_back(std::move(f));
        if (work.empty()) return summary;

        ++summary.passes;
        const uint64_t n = work.size();
        // `listed`, `handled` and `cancelled` describe the latest pass that had work, while
        // `passes`, `embedded` and `periodic_saves` add up over all passes.
        summary.listed = n;
        env.info(
            fmt::format("[clip-heal] {} image(s) have no CLIP vector \xE2\x80\x94 embedding "
                        "(backfill)",
                        n));
        uint64_t handled = 0;
        uint64_t since_save = 0;
        auto save_timer = env.now();
        bool cancelled = false;
        for (const FileRecord& f : work) {
            if (env.cancelled()) {
                cancelled = true;
                break;
            }
            // A missing file counts as handled but takes no permit, makes no pause and does not
            // bring the next save nearer.
            if (!readable(f.path)) {
                ++handled;
                continue;
            }
            const auto item_start = env.now();
            // A placeholder, so that the result outlives the inner block, which exists to release
            // the permit before the store is locked and before the pause.
            Result<std::vector<float>> vector = make_error("stopped");
            {
                auto permit = gpu::background_gpu_permit(host.stop);
                // No permit is treated as a cancel, and the image is left out of `handled`.
                if (!permit) {
                    cancelled = true;
                    break;
                }
                vector = clip_embedder->embed_image(f.path);
            }
            if (!vector) {
                // A failure counts as handled and still pauses, so a run of failures cannot
                // spin past the governor.
                env.warn(fmt::format("[clip-heal] CLIP embed failed for {} ({}/{}): {}", f.path,
                                     handled, n, vector.error().message()));
            } else {
                auto store = clip_vector_store.lock();
                // Looked at again once the lock is held, because a cancel may have come during the
                // embedding or the wait for the lock; the new vector is then dropped, not
                // appended.
                if (env.cancelled()) {
                    cancelled = true;
                    break;
                }
                std::vector<ml::VectorEntry> entry;
                entry.push_back({0, f.id, std::move(vector).value()});
                if (Status st = store->append(std::move(entry)); st) {
                    ++summary.embedded;
                } else {
                    env.warn(fmt::format("[clip-heal] image vector of {} not stored: {}", f.path,
                                         st.error().message()));
                }
            }
            ++handled;
            ++since_save;
            // Needs both enough images since the last save and a full save period, 300 s by
            // default, so fast passes do not rewrite the file at every count. Failed images count
            // too.
            if (since_save >= kClipBackfillSaveEvery && !env.cancelled() &&
                env.elapsed(save_timer)) {
                save_timer = env.now();
                since_save = 0;
                env.save(clip_vector_store, "[clip-heal] periodic save failed: ");
                ++summary.periodic_saves;
            }
            // The measured time includes the wait for the permit and any save: 400 ms at factor
            // 0.5 pauses 225 ms. The result can be ignored because the loop checks for a cancel
            // before the next image.
            env.sleep(embed_pause(env.now() - item_start, env.yield_factor()));
        }
        // A cancelled pass skips this save, so vectors appended since the last periodic save are
        // not written here.
        if (!cancelled) env.save(clip_vector_store, "[clip-heal] final save failed: ");
        env.info(fmt::format("[clip-heal] pass complete \xE2\x80\x94 {}/{} image(s) processed",
                             handled, n));
        summary.handled = handled;
        summary.cancelled = cancelled;
        if (cancelled) return summary;
        // A start already noted runs the next pass without giving up the flag. Otherwise
        // `release_or_rerun` releases it and catches a start that slipped in between this read and
        // the release.
        if (!activity.clip_heal_rerun.load() && !flight.release_or_rerun(activity.clip_heal_rerun))
            return summary;
    }
}

// A start while a repair is running is refused, not queued. Between images this job obeys the
// indexing state and the task's stop token, and does not look at the back-fill cancel.
ClipHealSummary heal_missing_clip_vectors(const ClipHealState& state, const HealHost& host) {
    const HealEnv env(host);
    ClipHealSummary summary;
    InFlightGuard flight(env.activity().clip_repair_in_flight);
    if (!flight.owns()) {
        env.info("[clip-heal] a repair is already running \xE2\x80\x94 not starting another");
        return summary;
    }
    const std::shared_ptr<const TextEmbedder> embedder = state.model_slots.embedder();
    if (!embedder) {
        env.warn("[clip-heal] embedder not ready \xE2\x80\x94 skipping");
        return summary;
    }
    const std::shared_ptr<const ImageEmbedder> clip = state.model_slots.clip_embedder();
    if (!clip) {
        env.warn("[clip-heal] CLIP not loaded \xE2\x80\x94 nothing to heal with, skipping");
        return summary;
    }
    std::optional<std::string> profile;
    // A failed read leaves `profile` empty, which `caption_inline` treats as not "lite".
    if (auto stored = state.db.get_setting(settings::kPerformanceProfile); stored)
        profile = *stored;
    const bool gpu = state.gpu_usable ? state.gpu_usable() : system_gpu_usable();
    const uint64_t ram = state.total_ram_mb ? state.total_ram_mb() : total_ram_mb();
    ImageReindexDeps deps{state.model_slots.image_captioner(), clip, state.clip_vector_store,
                          caption_inline(profile, gpu, ram)};
    summary.caption_inline = deps.caption_inline;

    const std::unordered_set<int64_t> held = file_ids_of(state.clip_vector_store);
    // Unlike `is_image_extension`, this list includes heic, so such files are repaired here but
    // not listed by the back-fill.
    auto rows = state.db.query_list<std::pair<int64_t, std::string>>(
        "SELECT id, path FROM files WHERE LOWER(extension) IN ('jpg', 'jpeg', 'png', 'gif', "
        "'webp', 'bmp', 'tiff', 'tif', 'heic')",
        {}, [](RowReader& r) {
            const int64_t id = r.i64();
            return std::pair<int64_t, std::string>(id, r.text());
        });
    if (!rows) {
        env.warn(fmt::format("[clip-heal] could not list image files: {}", rows.error().message()));
        return summary;
    }
    std::vector<std::string> work;
    for (auto& [id, path] : *rows)
        if (!held.contains(id)) work.push_back(std::move(path));
    // Set only once the listing has succeeded, so `ran` with `listed` at 0 means there was nothing
    // to repair.
    summary.ran = true;
    const uint64_t n = work.size();
    summary.listed = n;
    if (work.empty()) {
        env.info("[clip-heal] no images missing a CLIP vector \xE2\x80\x94 nothing to do");
        return summary;
    }
    env.warn(
        fmt::format("[clip-heal] {} image(s) have no CLIP vector \xE2\x80\x94 re-enriching "
                    "(caption + OCR + CLIP)",
                    n));
    // Reads the state afresh at each call; it is also given to `sleep`, so a stop can cut a pause
    // short between slices.
    const auto stop_requested = [&] { return state.control.state->load() == kIndexingStopped; };
    uint64_t done = 0;
    uint64_t since_save = 0;
    for (const std::string& path : work) {
        if (stop_requested() || env.stopped()) {
            env.info(fmt::format("[clip-heal] stopped at {}/{} \xE2\x80\x94 resumes on next run",
                                 done, n));
            summary.stopped = true;
            break;
        }
        const auto item_start = env.now();
        {
            // Held for the whole re-index, since `enrich_image` takes no permit of its own.
            auto permit = gpu::background_gpu_permit(host.stop);
            if (!permit) break;
            if (Status st = reindex_single_file(path, state.db, state.vector_store, embedder.get(),
                                                &deps, env.runtime(), host.reindex);
                !st)
                env.warn(fmt::format("[clip-heal] {}: {}", path, st.error().message()));
        }
        // Failed re-indexes count as well, so `done` is the number of images tried.
        ++done;
        // Goes by count alone, with no time condition as in the back-fill.
        if (++since_save == kClipHealSaveEvery) {
            since_save = 0;
            env.info(fmt::format("[clip-heal] {}/{} images re-enriched", done, n));
            env.save(state.clip_vector_store, "[clip-heal] periodic save failed: ");
        }
        env.sleep(reindex_pause(env.now() - item_start, env.yield_factor()), stop_requested);
    }
    summary.done = done;
    // Also runs after a stop, so the vectors made before it reach the file.
    env.save(state.clip_vector_store, "[clip-heal] final save failed: ");
    env.warn(fmt::format("[clip-heal] finished \xE2\x80\x94 {}/{} images re-enriched", done, n));
    if (done > 0) env.refresh_search_cache();
    return summary;
}

}  // namespace vantorel::indexer
