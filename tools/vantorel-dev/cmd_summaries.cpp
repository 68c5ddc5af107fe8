// `vantorel-dev summaries --data-dir DIR --llm FILE_OR_DIR [--seconds N] [--as-started]`: the
// background summary loop over a data folder's index, headless, with the summary model from
// the local file or folder. By default the loop is enabled, its GPU gate passes and there is
// no start-up hold; `--as-started` applies the application's own rule for `enabled`, the
// 60-second hold and the real GPU probe instead. Each "background-summary-state" is printed
// as a JSON line; the loop ends when it has caught up (nothing left) or after N seconds, and
// a last line {"summarised", "failed", "left"} follows.
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "chat/background_summary.h"
#include "commands/summaries.h"
#include "tools/vantorel-dev/data_folder.h"
#include "tools/vantorel-dev/dev_models.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

// Prints each "background-summary-state" payload as one JSON line; drops the other events.
class StateLines final : public EventSink {
  public:
    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>&) override {
        if (event != "background-summary-state") return;
        std::lock_guard lock(mutex_);
        print_json_line(payload);
        std::cout.flush();
    }

  private:
    std::mutex mutex_;
};

int run_summaries(const std::vector<std::string>& argv) {
    const char* usage =
        "usage: vantorel-dev summaries --data-dir DIR --llm FILE_OR_DIR [--seconds N] "
        "[--as-started]";
    std::vector<std::string> args = argv;
    FlagResult dir = take_flag(args, "--data-dir");
    FlagResult seconds_arg = take_flag(args, "--seconds");
    for (const FlagResult* f : {&dir, &seconds_arg})
        if (!f->error.empty()) return fail(f->error);
    const bool as_started = take_switch(args, "--as-started");
    auto loader = take_llm_flag(args);
    if (!loader) return fail(loader.error().message());
    if (!dir.present || !*loader || !args.empty()) return fail(usage);
    auto seconds = seconds_flag(seconds_arg, "--seconds");
    if (!seconds) return fail(seconds.error().message());

    HeadlessOptions options;
    options.events = std::make_shared<StateLines>();
    options.llm_loader = *loader;
    auto opened = open_headless(dir.value, DataFolderUse::NeedsIndex, std::move(options));
    if (!opened) return fail(opened.error().message());
    const HeadlessApp& headless = **opened;
    AppState& state = *headless.state();
    const AppHandle& app = headless.app();
    auto work = summary_work_of(state, app);
    if (!work) return fail(work.error().message());

    const bool enabled = as_started ? background_summaries_allowed(state) : true;
    chat::SharedSummaryState summary_state = chat::new_state(enabled);
    std::shared_ptr<chat::StartupQuiet> quiet;
    if (as_started) {
        quiet = std::make_shared<chat::StartupQuiet>();
        quiet->defer_startup(60);
    }
    std::shared_ptr<resource_governor::Throttle> throttle = state.throttle;
    // The loop's minute-long wait after it found nothing left ends the run.
    auto caught_up = std::make_shared<std::atomic<bool>>(false);
    chat::SummaryLoopDeps deps{
        .work = std::move(*work),
        .events = app.events,
        .state = summary_state,
        .activity = chat::SummaryActivity{state.summary_activity, state.last_interactive_ms},
        .background_task = state.background_task,
        .mode = state.app_mode,
        .index_queue = state.index_queue,
        .quiet = quiet,
        .clock = system_clock(),
        .sleep =
            [caught_up](std::stop_token stop, std::chrono::milliseconds d) {
                if (d >= std::chrono::seconds(60)) {
                    caught_up->store(true);
                    return false;
                }
                return vantorel::sleep_for(stop, d);
            },
        .gpu_usable = as_started ? std::function<bool()>() : [] { return true; },
        .active_hours = {},
        .pacing_factor = [throttle] { return throttle->knobs().pacing; },
    };
    auto loop = std::make_shared<chat::SummaryLoop>(std::move(deps));
    std::stop_source stop;
    std::thread runner([loop, token = stop.get_token(), caught_up] {
        loop->start();
        while (!token.stop_requested() && !caught_up->load()) loop->pass(token);
    });
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds->value_or(24.0 * 3600.0)));
    while (!caught_up->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
    // A file being summarised is cancelled so that the run ends at its next token.
    state.summary_llm->cancel_active_summary();
    runner.join();

    Json summary = Json::object();
    summary["summarised"] = loop->summarised();
    summary["failed"] = loop->failed();
    auto left = state.db->count_files_without_summary();
    summary["left"] = left ? Json(*left) : Json(nullptr);
    print_json_line(summary);
    return 0;
}

const SubcommandRegistrar summaries_registrar(
    {"summaries",
     "summaries --data-dir DIR --llm FILE_OR_DIR [--seconds N] [--as-started]\n"
     "                               run the background summary loop headless (enabled, GPU gate\n"
     "                               passing, no start-up hold; --as-started: the application's\n"
     "                               rule and probe) until nothing is left or N seconds pass;\n"
     "                               each state as a JSON line, then {summarised, failed, left}",
     run_summaries});

}  // namespace
}  // namespace vantorel::dev
