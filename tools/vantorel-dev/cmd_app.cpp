// `vantorel-dev app ...`: the application shell's background pieces run headless: the idle
// unloader's timeout for this machine and environment, and one app-mode switch over a data
// folder with every step of its cascade printed.
#include <memory>

#include "app/app_mode_targets.h"
#include "app/app_state.h"
#include "app/app_state_builder.h"
#include "app/idle_unloader.h"
#include "core/system_info.h"
#include "db/database.h"
#include "sched/mode_switch.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

constexpr const char* kUsage =
    "usage: vantorel-dev app idle-timeout | mode-switch --data-dir DIR --to MODE";

// Prints each call as an action line, then hands it to the application's targets.
class PrintingTargets final : public ModeSwitchTargets {
  public:
    explicit PrintingTargets(std::shared_ptr<ModeSwitchTargets> inner) : inner_(std::move(inner)) {}

    void cancel_summary_generation() override {
        print({{"action", "cancel"}, {"lane", "summary"}});
        inner_->cancel_summary_generation();
    }
    void cancel_chat_answer() override {
        print({{"action", "cancel"}, {"lane", "answer"}});
        inner_->cancel_chat_answer();
    }
    void cancel_search_in_flight() override {
        print({{"action", "cancel"}, {"lane", "search"}});
        inner_->cancel_search_in_flight();
    }
    void set_watcher_paused(bool paused) override {
        print({{"action", "watcher"}, {"paused", paused}});
        inner_->set_watcher_paused(paused);
    }
    void start_sweep() override {
        print({{"action", "sweep"}});
        inner_->start_sweep();
    }
    void emit_stopped_progress() override { inner_->emit_stopped_progress(); }
    bool chat_loaded() const override { return inner_->chat_loaded(); }
    void unload_chat() override {
        unload("chat", [&] { inner_->unload_chat(); });
    }
    bool summary_loaded() const override { return inner_->summary_loaded(); }
    void unload_summary() override {
        unload("summary", [&] { inner_->unload_summary(); });
    }
    bool has_captioner() const override { return inner_->has_captioner(); }
    void unload_captioner() override {
        unload("captioner", [&] { inner_->unload_captioner(); });
    }
    bool reranker_loaded() const override { return inner_->reranker_loaded(); }
    void unload_reranker() override {
        unload("reranker", [&] { inner_->unload_reranker(); });
    }
    void trim_memory() override {
        print({{"action", "trim"}});
        inner_->trim_memory();
    }
    void emit(const std::string& event, const Json& payload) override {
        inner_->emit(event, payload);
    }

  private:
    template <typename F>
    void unload(const char* model, F run) {
        print({{"action", "unload"}, {"model", model}});
        run();
    }
    static void print(const Json& line) { print_json_line(line); }

    std::shared_ptr<ModeSwitchTargets> inner_;
};

int run_idle_timeout(const std::vector<std::string>& args) {
    if (!args.empty()) return fail("app idle-timeout takes no arguments");
    const IdleTimeout timeout = idle_timeout_from_environment();
    Json j = Json::object();
    j["timeout_secs"] = timeout.secs;
    j["source"] = timeout.from_env ? "env" : "default";
    j["total_ram_mb"] = total_ram_mb();
    print_json_line(j);
    return 0;
}

int run_mode_switch(std::vector<std::string> args) {
    FlagResult dir = take_flag(args, "--data-dir");
    FlagResult to = take_flag(args, "--to");
    if (!dir.error.empty()) return fail(dir.error);
    if (!to.error.empty()) return fail(to.error);
    if (!dir.present || !to.present || !args.empty())
        return fail("usage: vantorel-dev app mode-switch --data-dir DIR --to MODE");
    const std::optional<AppMode> next = app_mode::parse(to.value);
    if (!next) return fail("unknown app mode: " + to.value);
    HeadlessOptions options;
    options.events = stdout_event_lines();
    auto opened = HeadlessApp::open(dir.value, std::move(options));
    if (!opened) return fail(opened.error().message());
    const HeadlessApp& headless = **opened;
    const std::shared_ptr<AppState>& state = headless.state();
    {
        ModeCascade cascade{
            std::make_shared<PrintingTargets>(app_mode_targets(state, headless.app())),
            *state->index_queue, state->indexing_control, state->db,
            &headless.runtime().blocking()};
        ModeSwitcher switcher(state->app_mode, state->db,
                              [cascade](AppMode old_mode, AppMode new_mode) {
                                  cascade_on_change(cascade, old_mode, new_mode);
                              });
        switcher.switch_to(*next);
    }  // the switcher runs its cascade before it goes
    const Database& db = *state->db;
    Json stored = Json::object();
    stored["app_mode"] = std::string(app_mode_name(app_mode::load_persisted(db)));
    print_json_line(stored);
    return 0;
}

int run_app(const std::vector<std::string>& args) {
    if (args.empty()) return fail(kUsage);
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "idle-timeout") return run_idle_timeout(rest);
    if (args[0] == "mode-switch") return run_mode_switch(rest);
    return fail(kUsage);
}

const SubcommandRegistrar registrar({"app", kUsage, run_app});

}  // namespace
}  // namespace vantorel::dev
