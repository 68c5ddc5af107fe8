// `vantorel-dev app ...`: the application shell's background pieces run headless: the idle
// unloader's timeout for this machine and environment, one app-mode switch over a data folder
// with every step of its cascade printed, and the boot model loader over a data folder.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app_mode_targets.h"
#include "app/app_state_builder.h"
#include "app/boot_model_loader.h"
#include "app/idle_unloader.h"
#include "commands/app_state.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/system_info.h"
#include "db/database.h"
#include "indexer/ml_model_adapters.h"
#include "indexer/text_vector_identity.h"
#include "ml/clip_embedder.h"
#include "ml/embedder.h"
#include "sched/mode_switch.h"
#include "tools/vantorel-dev/app_boot.h"
#include "tools/vantorel-dev/data_folder.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

constexpr const char* kUsage =
    "usage: vantorel-dev app idle-timeout | mode-switch --data-dir DIR --to MODE |\n"
    "       loader --data-dir DIR [--seconds N] [--embedder DIR] [--clip DIR] |\n"
    "       boot --data-dir DIR [--minimized] [--seconds N]";
constexpr const char* kLoaderUsage =
    "usage: vantorel-dev app loader --data-dir DIR [--seconds N] [--embedder DIR] [--clip DIR]";

// Prints each call as an action line, then hands it to the application's targets.
class PrintingTargets final : public ModeSwitchTargets {
  public:
    explicit PrintingTargets(std::shared_ptr<ModeSwitchTargets> inner) : inner_(std::move(inner)) {}

    // Each action line is printed before the call is passed on, so the lines follow the order of
    // the cascade and anything a call itself prints comes after its own action.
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
    // Passed on without an action line, as are the queries and emit() below. Action lines stand
    // for the cancel, watcher, sweep, unload and trim calls.
    void emit_stopped_progress() override { inner_->emit_stopped_progress(); }
    bool folder_run_in_flight() const override { return inner_->folder_run_in_flight(); }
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
    // The line says that an unload was asked for, not that a model was loaded: unload("chat", ...)
    // prints action "unload" with model "chat" and then runs the call. The function runs before
    // this returns, so callers may capture by reference.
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
    // Tells a timeout set through the environment from the default one.
    j["source"] = timeout.from_env ? "env" : "default";
    j["total_ram_mb"] = total_ram_mb();
    print_json_line(j);
    return 0;
}

int run_mode_switch(std::vector<std::string> args) {
    // take_flag removes what it reads from args, so whatever is left at the check below is an
    // unknown argument and ends in the usage error.
    FlagResult dir = take_flag(args, "--data-dir");
    FlagResult to = take_flag(args, "--to");
    if (!dir.error.empty()) return fail(dir.error);
    if (!to.error.empty()) return fail(to.error);
    if (!dir.present || !to.present || !args.empty())
        return fail("usage: vantorel-dev app mode-switch --data-dir DIR --to MODE");
    // Parsed before the data folder is opened, so a mistyped mode leaves the folder untouched.
    const std::optional<AppMode> next = app_mode::parse(to.value);
    if (!next) return fail("unknown app mode: " + to.value);
    HeadlessOptions options;
    options.events = stdout_event_lines();
    auto opened = open_headless(dir.value, DataFolderUse::Create, std::move(options));
    if (!opened) return fail(opened.error().message());
    const HeadlessApp& headless = **opened;
    const std::shared_ptr<AppState>& state = headless.state();
    {
        // The cascade gets the address of the runtime's blocking() object, which belongs to the
        // opened application. The application therefore has to outlive the switcher, and the inner
        // block sees to that.
        ModeCascade cascade{
            std::make_shared<PrintingTargets>(app_mode_targets(state, headless.app())),
            *state->index_queue, state->indexing_control, schedule_store_of(state->db),
            &headless.runtime().blocking()};
        ModeSwitcher switcher(state->app_mode, schedule_store_of(state->db),
                              [cascade](AppMode old_mode, AppMode new_mode) {
                                  cascade_on_change(cascade, old_mode, new_mode);
                              });
        switcher.switch_to(*next);
    }  // the switcher runs its cascade before it goes
    const Database& db = *state->db;
    Json stored = Json::object();
    // Read back from the database and not from state->app_mode, so the line shows what was really
    // stored by the switch.
    stored["app_mode"] = std::string(app_mode_name(app_mode::load_persisted(db)));
    print_json_line(stored);
    return 0;
}

// The constructors of the loader: a model folder given by a flag (loaded through the state's
// load lane like the hub's), the hub otherwise.
ModelConstructors loader_constructors(const AppState& state, const FlagResult& embedder,
                                      const FlagResult& clip) {
    // Starts with the hub's constructors and replaces just those whose flag was given. With
    // --embedder alone, for example, the clip model still comes from the hub. A replacement
    // ignores the models path and the stop token it is handed and loads from its own folder.
    ModelConstructors c = hub_model_constructors(state.model_source);
    // Held by the lambdas through their own shared pointer, so they need no reference to the state
    // when the loader calls them later.
    const std::shared_ptr<ml::LoadLane> lane = state.model_source.lane;
    if (embedder.present)
        c.embedder = [dir = embedder.value, lane](const std::filesystem::path&, bool force_cpu,
                                                  std::stop_token) -> Result<LoadedEmbedder> {
            VANTOREL_ASSIGN_OR_RETURN(ml::Embedder e,
                                      ml::Embedder::from_directory(dir, force_cpu, lane));
            // Indexing and searching are both built over this one handle, so the folder is loaded
            // once for the two. A failed load has already returned its error to the caller by
            // here.
            ml::EmbedderHandle handle(std::move(e));
            // The identity comes from the given folder, so vectors made with it are not labelled
            // as those of the hub's model.
            return LoadedEmbedder{
                indexer::text_embedder_of(handle, indexer::custom_embedder_identity(dir)),
                std::make_shared<search::TextQueryEmbedder>(handle)};
        };
    if (clip.present)
        c.clip = [dir = clip.value, lane](const std::filesystem::path&, bool force_cpu,
                                          std::stop_token) -> Result<LoadedClip> {
            VANTOREL_ASSIGN_OR_RETURN(ml::ClipEmbedder e,
                                      ml::ClipEmbedder::from_directory(dir, force_cpu, lane));
            // Shared by the image embedder and the query embedder, as above, but no identity is
            // passed here.
            ml::ClipEmbedderHandle handle(std::move(e));
            return LoadedClip{indexer::image_embedder_of(handle),
                              std::make_shared<search::ClipQueryEmbedder>(handle)};
        };
    return c;
}

// The loader's log lines go to the data folder's "logs", as the application's do.
void log_into(const std::filesystem::path& data_dir) {
    const auto logs = data_dir / "logs";
    // Without the folder no logger is installed and the run goes on, since logging is not needed
    // for its result.
    if (!ensure_private_dir(logs).ok()) return;
    Logger::Options options;
    options.folder = logs;
    (void)install_global_logger(std::make_unique<Logger>(std::move(options)));
}

int run_loader(std::vector<std::string> args) {
    FlagResult dir = take_flag(args, "--data-dir");
    FlagResult seconds_value = take_flag(args, "--seconds");
    FlagResult embedder = take_flag(args, "--embedder");
    FlagResult clip = take_flag(args, "--clip");
    for (const FlagResult* f : {&dir, &seconds_value, &embedder, &clip})
        if (!f->error.empty()) return fail(f->error);
    if (!dir.present || !args.empty()) return fail(kLoaderUsage);
    auto parsed = seconds_flag(seconds_value, "--seconds");
    if (!parsed) return fail(parsed.error().message());
    // Limits how long the loader may work before it is asked to stop; 30 seconds without the flag.
    const double seconds = parsed->value_or(30);
    HeadlessOptions options;
    options.events = stdout_event_lines();
    auto opened = open_headless(dir.value, DataFolderUse::Create, std::move(options));
    if (!opened) return fail(opened.error().message());
    // Comes after the last early return, so every path that installs the logger also reaches
    // shutdown_global_logger() at the end.
    log_into(dir.value);
    const HeadlessApp& headless = **opened;
    const std::shared_ptr<AppState>& state = headless.state();

    BootLoaderOptions loader;
    const auto profile = state->db->get_setting("performance_profile");
    // A failed read and a setting that was never stored both give an empty profile, and neither
    // ends the run.
    loader.boot_profile = profile.ok() && profile->has_value() ? **profile : std::string();
    loader.constructors = loader_constructors(*state, embedder, clip);
    // The lazy captioner is told apart from a loaded one by the handle it made.
    auto lazy = std::make_shared<Guarded<const indexer::ImageCaptioner*>>(nullptr);
    // The init-capture copies the present constructor into make before the assignment replaces it.
    // Calling loader.constructors.lazy_captioner from inside the lambda would reach the wrapper
    // itself.
    loader.constructors.lazy_captioner = [lazy, make = loader.constructors.lazy_captioner](
                                             const std::filesystem::path& models, bool force_cpu) {
        auto captioner = make(models, force_cpu);
        // Kept just as an address to compare with the slot later; it is not dereferenced and does
        // not keep the captioner alive.
        lazy->set(captioner.get());
        return captioner;
    };
    auto started = std::make_shared<Guarded<std::vector<std::string>>>();
    // Collects the task names in the order they are reported, for "started" in the summary. The
    // list is shared and guarded because the loader's task adds to it while this function still
    // holds it.
    loader.on_start = [started](const std::string& task) {
        started->with([&](std::vector<std::string>& names) { names.push_back(task); });
    };
    TaskHandle task =
        spawn_boot_model_loader(state, headless.app(), headless.heal_jobs(), std::move(loader));
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    // Ends at whichever comes first, the loader's own finish or the deadline, checked every 20 ms.
    while (!task.finished() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Also reached after a normal finish, where the next loop ends at once. After a timeout that
    // loop has no limit of its own, so the run can last longer than --seconds. Waiting for the
    // finish matters because the slots below are read as the loader left them.
    task.request_stop();
    while (!task.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // A null model gives "none", whatever the second argument says. The embedder and clip slots
    // pass false, so "lazy" can appear for the captioner alone.
    auto slot = [](const void* model, bool is_lazy) {
        return model == nullptr ? "none" : is_lazy ? "lazy" : "loaded";
    };
    // Kept in a local so that the null test and the comparison look at the same captioner.
    const auto captioner = state->model_slots.image_captioner();
    Json slots = Json::object();
    slots["embedder"] = slot(state->model_slots.embedder().get(), false);
    slots["clip"] = slot(state->model_slots.clip_embedder().get(), false);
    // Counts as lazy only while the slot still holds the captioner made by the wrapper above. If
    // another one has taken its place the addresses differ and the slot reads "loaded".
    slots["captioner"] = slot(captioner.get(), captioner && captioner.get() == lazy->get());
    // The watcher pointer is used only inside the call and the result is copied out as JSON. With
    // no watcher, "created" and "paused" are false and "watched" is an empty array.
    Json watcher = state->file_watcher.with([](discovery::FileWatcher* w) {
        Json j = Json::object();
        j["created"] = w != nullptr;
        j["paused"] = w != nullptr && w->paused();
        Json watched = Json::array();
        if (w != nullptr)
            for (const std::string& p : w->watched_paths()) watched.push_back(p);
        j["watched"] = watched;
        return j;
    });
    Json summary = Json::object();
    summary["slots"] = slots;
    summary["watcher"] = watcher;
    // Names what was started, not what succeeded; the slots above show which models are in place.
    summary["started"] = started->get();
    print_json_line(summary);
    opened->reset();  // the jobs the loader started stop before the log goes
    shutdown_global_logger();
    return 0;
}

int run_app(const std::vector<std::string>& args) {
    if (args.empty()) return fail(kUsage);
    // Drops the subcommand's name, so each handler sees only its own arguments. The empty case has
    // returned above, which makes begin() + 1 valid.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "idle-timeout") return run_idle_timeout(rest);
    if (args[0] == "mode-switch") return run_mode_switch(rest);
    if (args[0] == "loader") return run_loader(rest);
    if (args[0] == "boot") return run_app_boot(rest);
    return fail(kUsage);
}

// Its constructor registers the command during static initialization, so no other code here calls
// run_app. kUsage is a compile-time constant and therefore ready by then.
const SubcommandRegistrar registrar({"app", kUsage, run_app});

}  // namespace
}  // namespace vantorel::dev
