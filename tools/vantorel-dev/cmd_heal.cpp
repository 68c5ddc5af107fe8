// `vantorel-dev heal text|clip-backfill|clip|captions|config|extract --data-dir DIR
// [--embedder DIR] [--clip DIR] [--captioner PATH]`: runs one heal or back-fill job to its end
// over a data folder opened as the application opens it, with its start delay, save period
// and run-active poll at 0. Each tagged log line of the job is printed as {"level",
// "message"}, then {"summary": {...}} with the job's counts.
#include <filesystem>

#include "app/app_state_builder.h"
#include "core/json.h"
#include "db/database.h"
#include "indexer/caption_backfill.h"
#include "indexer/image_vector_heal.h"
#include "indexer/stale_index_heals.h"
#include "indexer/text_vector_heal.h"
#include "tools/vantorel-dev/data_folder.h"
#include "tools/vantorel-dev/dev_models.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

// Validates the job name and the models that job needs, opens the data folder without a front end,
// and calls the matching indexer function directly on this thread. The jobs share one host, which
// carries the runtime, key, log sink and waiting periods, and they work on the database and vector
// stores owned by the opened application. Each branch copies its job's own summary type into JSON,
// and a single print at the end writes it after the job's log lines.
constexpr const char* kCmdHealUsage =
    "usage: vantorel-dev heal text|clip-backfill|clip|captions|config|extract --data-dir DIR "
    "[--embedder DIR] [--clip DIR] [--captioner PATH]";

// Shared by the config and extract jobs, which return the same summary type; a field added here
// shows up in both outputs.
Json stale_summary(const indexer::StaleHealSummary& s) {
    Json j = Json::object();
    j["total"] = s.total;
    j["handled"] = s.handled;
    j["periodic_saves"] = s.periodic_saves;
    j["final_save"] = s.final_save;
    j["cancelled"] = s.cancelled;
    j["loop_guard"] = s.loop_guard;
    j["failed"] = s.failed;
    return j;
}

int run_heal(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    FlagResult dir = take_flag(args, "--data-dir");
    if (!dir.error.empty()) return fail(dir.error);
    // Has to come before the count check below, which expects the job name to be the only argument
    // left once the folder and model flags are gone.
    auto models = take_models(args, true);
    if (!models) return fail(models.error().message());
    if (!dir.present || args.size() != 1) return fail(kCmdHealUsage);
    const std::string job = args[0];
    // Checked before the folder is opened. The last else of the dispatch further down relies on
    // this list: a name added here without a branch of its own would run the extract job.
    const bool known = job == "text" || job == "clip-backfill" || job == "clip" ||
                       job == "captions" || job == "config" || job == "extract";
    if (!known)
        return fail("unknown job \"" + job +
                    "\" (text, clip-backfill, clip, captions, "
                    "config or extract)");
    // Text and clip cannot start without an embedder, and the two clip jobs cannot start without a
    // clip model. The captions, config and extract jobs have no such check and are handed whatever
    // models were given, possibly none; a captioner is never demanded.
    if ((job == "text" || job == "clip") && !models->embedder)
        return fail("heal " + job + " needs --embedder DIR");
    if ((job == "clip-backfill" || job == "clip") && !models->clip)
        return fail("heal " + job + " needs --clip DIR");

    auto opened = open_headless(dir.value, DataFolderUse::NeedsIndex);
    if (!opened) return fail(opened.error().message());
    // This and the references below point into the opened application, so opened has to stay alive
    // until the job has returned.
    const HeadlessApp& headless = **opened;
    const AppState& state = *headless.state();
    const Database& db = *state.db;
    const ml::SharedVectorStore& text_store = *state.vector_store;
    const ml::SharedVectorStore& image_store = *state.clip_vector_store;

    indexer::HealHost host;
    host.runtime = &headless.runtime();
    host.key = headless.key();
    host.log = json_line_heal_log();
    // With the three periods at zero the job does not sit out the waits meant for a running
    // application, and a short run reaches its end quickly.
    host.periods.config_heal_delay = std::chrono::nanoseconds::zero();
    host.periods.save_period = std::chrono::seconds::zero();
    host.periods.run_active_poll = std::chrono::nanoseconds::zero();

    Json summary = Json::object();
    if (job == "text") {
        // Boot is passed as the trigger, so the job runs as the start-up heal would.
        const indexer::TextHealSummary s = indexer::heal_missing_embeddings_triggered(
            db, text_store, models->embedder, indexer::HealTrigger::Boot, host);
        summary["ran"] = s.ran;
        summary["passes"] = s.passes;
        summary["embedded"] = s.embedded;
        summary["scanned"] = s.scanned;
        summary["batches"] = s.batches;
        summary["cancelled"] = s.cancelled;
        summary["errored"] = s.errored;
    } else if (job == "clip-backfill") {
        const indexer::ClipBackfillSummary s =
            indexer::backfill_missing_clip_vectors(db, image_store, models->clip, host);
        summary["ran"] = s.ran;
        summary["passes"] = s.passes;
        summary["listed"] = s.listed;
        summary["handled"] = s.handled;
        summary["embedded"] = s.embedded;
        summary["cancelled"] = s.cancelled;
    } else if (job == "clip") {
        // This state hides the outer one inside the branch. It has its own model slots and a fresh
        // indexing control, so the models set below do not reach the application's slots; only the
        // database and the two stores are shared.
        indexer::ClipHealState state{
            db, text_store, image_store, indexer::ModelSlots(), IndexingControl(), {}, {}};
        // The slots start empty and must be filled before the heal is called. The captioner may be
        // absent, as no check above asks for it.
        state.model_slots.set_embedder(models->embedder);
        state.model_slots.set_clip_embedder(models->clip);
        state.model_slots.set_image_captioner(models->captioner);
        const indexer::ClipHealSummary s = indexer::heal_missing_clip_vectors(state, host);
        summary["ran"] = s.ran;
        summary["listed"] = s.listed;
        summary["done"] = s.done;
        summary["stopped"] = s.stopped;
        summary["caption_inline"] = s.caption_inline;
    } else if (job == "captions") {
        // As the boot loader starts it: captions allowed.
        const indexer::ImageReindexDeps deps{models->captioner, models->clip, image_store, true};
        const indexer::CaptionBackfillSummary s =
            indexer::backfill_pending_captions(deps, db, text_store, models->embedder, host);
        summary["ran"] = s.ran;
        summary["total"] = s.total;
        summary["processed"] = s.processed;
        summary["cancelled"] = s.cancelled;
        summary["loop_guard"] = s.loop_guard;
    } else if (job == "config") {
        // The returned object replaces the empty one made above, so nothing should be added to
        // summary before this point.
        summary =
            stale_summary(indexer::heal_stale_index_config(db, text_store, models->embedder, host));
    } else {
        // Reached for extract only, since the known check has turned every other name away.
        summary =
            stale_summary(indexer::heal_stale_extractions(db, text_store, models->embedder, host));
    }
    // Printed for a cancelled or failed job too, and the command still returns 0; a caller has to
    // read the fields to learn how the job ended.
    print_summary_line(summary);
    return 0;
}

const SubcommandRegistrar heal_registrar(
    {"heal",
     "heal text|clip-backfill|clip|captions|config|extract --data-dir DIR [--embedder DIR]\n"
     "     [--clip DIR] [--captioner PATH]\n"
     "                               run one background heal or back-fill job to its end; its\n"
     "                               log lines as JSON lines, then a summary",
     run_heal});

}  // namespace
}  // namespace vantorel::dev
