/*
 * Drains a queue kept in the database: a query returns a page of marked rows, each row is dealt
 * with and unmarked, and the same query is asked again until it comes back empty. Unmarking is
 * what moves the loop on, so there is no cursor, and the marks still left are where a later pass
 * picks up after a cancel. The host environment supplies the clock, sleeps, cancellation and
 * saves. Once the loop has started, both vector stores get a final save however it ends.
 */
#include "indexer/caption_backfill.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace vantorel::indexer {

CaptionBackfillSummary backfill_pending_captions(
    const ImageReindexDeps& image, const Database& db, const ml::SharedVectorStore& vector_store,
    const std::shared_ptr<const TextEmbedder>& embedder, const HealHost& host) {
    const HealEnv env(host);
    CaptionBackfillSummary s;
    IndexerActivity& activity = env.activity();
    InFlightGuard flight(activity.caption_heal_in_flight);
    // A second caller leaves here with `ran` still false, before it touches the database.
    if (!flight.owns()) return s;
    auto counted = db.count_files_with_pending_captions();
    // A failed count ends the call like an empty one, without a log line. Requiring a positive
    // count also keeps the cast to unsigned below from wrapping.
    if (!counted || *counted <= 0) return s;
    s.ran = true;
    s.total = static_cast<uint64_t>(*counted);
    env.info(fmt::format("[caption-heal] {} image(s) waiting for a caption", s.total));
    activity.backfill_heartbeat();
    uint64_t since_save = 0;
    auto save_timer = env.now();

    bool done = false;
    while (!done) {
        if (env.cancelled()) {
            env.info(
                fmt::format("[caption-heal] cancelled after {}; resumes next launch", s.processed));
            s.cancelled = true;
            break;
        }
        auto page = db.get_files_with_pending_captions(kHealRowPage);
        if (!page) {
            env.warn(fmt::format("[caption-heal] query failed: {}", page.error().message()));
            break;
        }
        if (page->empty()) break;
        for (const auto& [id, path] : *page) {
            // Checked before each row, not once per page, so a folder run that starts in the
            // middle of a page holds back the next row.
            while (activity.run_active.load() && !env.cancelled()) {
                activity.backfill_heartbeat();
                env.sleep(host.periods.run_active_poll);
            }
            if (env.cancelled()) break;  // the loop head logs the cancel
            activity.backfill_heartbeat();
            const auto row_start = env.now();
            struct stat st {};
            // A path that cannot be examined is passed over without a warning, yet it is still
            // unmarked and counted as processed.
            if (::stat(path.c_str(), &st) == 0) {
                if (Status r = reindex_single_file(path, db, vector_store, embedder.get(), &image,
                                                   env.runtime(), host.reindex);
                    !r)
                    env.warn(fmt::format("[caption-heal] {}: {}", path, r.error().message()));
            }
            // Unmarked whatever the outcome, so one bad file is tried once per marking.
            static_cast<void>(db.clear_caption_pending(id));
            ++s.processed;
            // The timer is looked at only on every 25th row, so slow rows can push a save past its
            // period, while quick ones give progress lines without a save.
            if (++since_save == kCaptionProgressEvery) {
                since_save = 0;
                if (env.elapsed(save_timer)) {
                    save_timer = env.now();
                    env.save(vector_store, "[caption-heal] vector save failed: ");
                    env.save(image.clip_vector_store, "[caption-heal] CLIP vector save failed: ");
                    ++s.periodic_saves;
                }
                env.info(fmt::format("[caption-heal] {}/{}", s.processed, s.total));
            }
            // The measured time covers the whole row, including a periodic save if one fell on it.
            env.sleep(reindex_pause(env.now() - row_start, env.yield_factor()));
            // Rows come back when their mark stays set, and the result of clearing it is ignored
            // above. The allowance leaves room for rows marked during the pass: with a total of 10
            // it stops at the 85th row, the first count above 84. `done` is needed because the
            // break leaves only the inner loop.
            if (s.processed > 2 * s.total + 64) {
                env.warn(fmt::format(
                    "[caption-heal] still finding pending rows after {} (total {}); stopping "
                    "this pass",
                    s.processed, s.total));
                s.loop_guard = true;
                done = true;
                break;
            }
        }
    }
    env.save(vector_store, "[caption-heal] final vector save failed: ");
    env.save(image.clip_vector_store, "[caption-heal] final CLIP vector save failed: ");
    env.info(fmt::format("[caption-heal] complete: {} image(s) captioned", s.processed));
    if (s.processed > 0) env.refresh_search_cache();
    return s;
}

}  // namespace vantorel::indexer
