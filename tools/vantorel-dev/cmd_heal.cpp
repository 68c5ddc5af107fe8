// `vantorel-dev heal text|clip-backfill|clip|captions|config|extract --data-dir DIR
// [--embedder DIR] [--clip DIR] [--captioner PATH]`: runs one heal or back-fill job to its end
// over a data folder opened as the application opens it, with its start delay, save period
// and run-active poll at 0. Each tagged log line of the job is printed as {"level",
// "message"}, then {"summary": {...}} with the job's counts.
#include <filesystem>

#include "core/json.h"
#include "core/task_runtime.h"
#include "db/database.h"
#include "indexer/caption_backfill.h"
#include "indexer/image_vector_heal.h"
#include "indexer/stale_index_heals.h"
#include "indexer/text_vector_heal.h"
#include "security/encryption_key.h"
#include "tools/vantorel-dev/dev_models.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

constexpr const char* kUsage =
    "usage: vantorel-dev heal text|clip-backfill|clip|captions|config|extract --data-dir DIR "
    "[--embedder DIR] [--clip DIR] [--captioner PATH]";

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
    auto models = take_models(args, true);
    if (!models) return fail(models.error().message());
    if (!dir.present || args.size() != 1) return fail(kUsage);
    const std::string job = args[0];
    const bool known = job == "text" || job == "clip-backfill" || job == "clip" ||
                       job == "captions" || job == "config" || job == "extract";
    if (!known)
        return fail("unknown job \"" + job +
                    "\" (text, clip-backfill, clip, captions, "
                    "config or extract)");
    if ((job == "text" || job == "clip") && !models->embedder)
        return fail("heal " + job + " needs --embedder DIR");
    if ((job == "clip-backfill" || job == "clip") && !models->clip)
        return fail("heal " + job + " needs --clip DIR");

    auto db = open_in(dir.value);
    if (!db) return fail(db.error().message());
    auto key = current_encryption_key(std::filesystem::path(dir.value));
    if (!key) return fail(key.error().message());
    const DataStores stores = open_data_stores(dir.value, *key);

    TaskRuntime runtime;
    indexer::HealHost host;
    host.runtime = &runtime;
    host.key = *key;
    host.log = json_line_heal_log();
    host.periods.config_heal_delay = std::chrono::nanoseconds::zero();
    host.periods.save_period = std::chrono::seconds::zero();
    host.periods.run_active_poll = std::chrono::nanoseconds::zero();

    Json summary = Json::object();
    if (job == "text") {
        const indexer::TextHealSummary s = indexer::heal_missing_embeddings_triggered(
            *db, stores.text, models->embedder, indexer::HealTrigger::Boot, host);
        summary["ran"] = s.ran;
        summary["passes"] = s.passes;
        summary["embedded"] = s.embedded;
        summary["scanned"] = s.scanned;
        summary["batches"] = s.batches;
        summary["cancelled"] = s.cancelled;
        summary["errored"] = s.errored;
    } else if (job == "clip-backfill") {
        const indexer::ClipBackfillSummary s =
            indexer::backfill_missing_clip_vectors(*db, stores.image, models->clip, host);
        summary["ran"] = s.ran;
        summary["passes"] = s.passes;
        summary["listed"] = s.listed;
        summary["handled"] = s.handled;
        summary["embedded"] = s.embedded;
        summary["cancelled"] = s.cancelled;
    } else if (job == "clip") {
        indexer::ClipHealState state{
            *db, stores.text, stores.image, indexer::ModelSlots(), IndexingControl(), {}, {}};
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
        const indexer::ImageReindexDeps deps{models->captioner, models->clip, stores.image, true};
        const indexer::CaptionBackfillSummary s =
            indexer::backfill_pending_captions(deps, *db, stores.text, models->embedder, host);
        summary["ran"] = s.ran;
        summary["total"] = s.total;
        summary["processed"] = s.processed;
        summary["cancelled"] = s.cancelled;
        summary["loop_guard"] = s.loop_guard;
    } else if (job == "config") {
        summary = stale_summary(
            indexer::heal_stale_index_config(*db, stores.text, models->embedder, host));
    } else {
        summary = stale_summary(
            indexer::heal_stale_extractions(*db, stores.text, models->embedder, host));
    }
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
