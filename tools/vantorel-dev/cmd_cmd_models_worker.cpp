// The model and queue-worker options of `vantorel-dev cmd`: --embedder DIR, --clip DIR and
// --captioner PATH load their models on the CPU into the state's model slots (as `vantorel-dev
// reindex` loads them); --llm FILE_OR_DIR makes every load of the chat and summary handles open
// that language model, whichever row the profile names; --worker starts the index-queue worker
// as the application does.
#include "tools/vantorel-dev/cmd_session.h"
#include "tools/vantorel-dev/dev_models.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

Result<std::optional<CmdPreparation>> take_model_flags(std::vector<std::string>& args) {
    VANTOREL_ASSIGN_OR_RETURN(DevModels models, take_models(args, true));
    if (!models.embedder && !models.clip && !models.captioner)
        return std::optional<CmdPreparation>();
    CmdPreparation prep;
    prep.after_open = [models](CmdSession& session) -> Status {
        indexer::ModelSlots& slots = session.headless.state()->model_slots;
        if (models.embedder) slots.set_embedder(models.embedder);
        if (models.clip) slots.set_clip_embedder(models.clip);
        if (models.captioner) slots.set_image_captioner(models.captioner);
        return {};
    };
    return std::optional<CmdPreparation>(std::move(prep));
}

Result<std::optional<CmdPreparation>> take_llm(std::vector<std::string>& args) {
    VANTOREL_ASSIGN_OR_RETURN(llm::LlmLoader loader, take_llm_flag(args));
    if (!loader) return std::optional<CmdPreparation>();
    CmdPreparation prep;
    prep.before_open = [loader](HeadlessOptions& options) { options.llm_loader = loader; };
    return std::optional<CmdPreparation>(std::move(prep));
}

Result<std::optional<CmdPreparation>> take_worker_switch(std::vector<std::string>& args) {
    if (!take_switch(args, "--worker")) return std::optional<CmdPreparation>();
    CmdPreparation prep;
    prep.after_open = [](CmdSession& session) -> Status {
        session.headless.start_queue_worker();
        return {};
    };
    return std::optional<CmdPreparation>(std::move(prep));
}

const CmdOptionRegistrar kModels({kPrepareModels,
                                  "[--embedder DIR] [--clip DIR] [--captioner PATH]",
                                  take_model_flags});
const CmdOptionRegistrar kLlm({kPrepareModels, "[--llm FILE_OR_DIR]", take_llm});
const CmdOptionRegistrar kWorker({kPrepareWorkers, "[--worker]", take_worker_switch});

}  // namespace
}  // namespace vantorel::dev
