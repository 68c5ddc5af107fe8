// `vantorel-dev app boot --data-dir DIR [--minimized] [--seconds N]`: the setup step over a
// data folder without a display (recording window host, no key grabs) for N seconds, then
// what the start decided and did as one JSON document.
#include <chrono>
#include <mutex>
#include <thread>

#include "app/recording_shell.h"
#include "app/startup.h"
#include "tools/vantorel-dev/app_boot.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {

namespace {

// Keeps every event in order; any thread.
class EventLedger final : public EventSink {
  public:
    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>&) override {
        Json e = Json::object();
        e["event"] = event;
        e["payload"] = payload;
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    Json all() const {
        std::lock_guard lock(mutex_);
        return Json(events_);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Json> events_;  // guarded by mutex_
};

}  // namespace

int run_app_boot(std::vector<std::string> args) {
    const char* usage = "usage: vantorel-dev app boot --data-dir DIR [--minimized] [--seconds N]";
    FlagResult dir = take_flag(args, "--data-dir");
    FlagResult seconds = take_flag(args, "--seconds");
    const bool minimized = take_switch(args, "--minimized");
    for (const FlagResult* f : {&dir, &seconds})
        if (!f->error.empty()) return fail(f->error);
    if (!dir.present || !args.empty()) return fail(usage);
    auto parsed = seconds_flag(seconds, "--seconds");
    if (!parsed) return fail(parsed.error().message());
    const double secs = parsed->value_or(5);

    auto log = std::make_shared<SideEffectLog>();
    auto ledger = std::make_shared<EventLedger>();
    auto windows = std::make_shared<RecordingWindowHost>(log);
    RecordingHotkeyService hotkeys(log);
    StartupDeps deps;
    deps.events = std::make_shared<AppEventSink>(ledger);
    deps.windows = windows;
    deps.runtime = std::make_shared<TaskRuntime>();
    deps.hotkeys = &hotkeys;
    deps.args = {"vantorel-dev"};
    if (minimized) deps.args.push_back("--minimized");
    const std::filesystem::path data_dir = std::filesystem::absolute(dir.value);
    deps.data_dir = [data_dir]() -> Result<std::filesystem::path> { return data_dir; };
    deps.fatal_notice = [](const std::string& message) {
        std::fprintf(stderr, "vantorel-dev: %s\n", message.c_str());
    };
    deps.post_to_ui = [](std::function<void()> f) { f(); };
    deps.note = [log](std::string e) { log->note(std::move(e)); };
    // A developer's data folder is not the user's: its setting never changes the desktop's
    // start-at-login entry.
    deps.apply_launch_at_startup = [](bool) { return Status(); };
    auto started = run_setup(std::move(deps));
    if (!started) return fail(started.error().message());
    Startup& s = **started;
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    s.shutdown();

    const BootFlags& flags = s.flags();
    Json out = Json::object();
    out["first_launch"] = flags.first_launch;
    out["setup_incomplete"] = flags.setup_incomplete;
    out["setup_read_failed"] = flags.setup_read_failed;
    out["gate_open"] = flags.gate_open();
    out["main_window"] = windows->visible("main") ? "shown" : "hidden";
    out["app_mode"] = std::string(app_mode_name(s.state()->app_mode.load()));
    out["profile"] = s.profile();
    out["speed_override"] = std::string(indexing_speed::name(s.speed_override()));
    out["started"] = s.started();
    out["events"] = ledger->all();
    print_json(out);
    return 0;
}

}  // namespace vantorel::dev
