#include "app/startup_tasks.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/tray_controller.h"
#include "core/logging.h"
#include "core/settings_keys.h"
#include "core/task_runtime.h"
#include "core/utf8.h"

namespace vantorel::startup_tasks {

namespace {
constexpr const char* kStartupTasksLogTarget = "app_lib::startup";
}  // namespace

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    const double ns = static_cast<double>(elapsed.count());
    if (ns >= 1e9) return fmt::format("{:.1f}s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{:.1f}ms", ns / 1e6);
    if (ns >= 1e3) return fmt::format("{:.1f}\u00b5s", ns / 1e3);
    return fmt::format("{:.1f}ns", ns);
}

void backfill_folder_ids(const Database& db) {
    const auto started = std::chrono::steady_clock::now();
    auto stamped = db.backfill_file_folder_ids();
    if (!stamped) {
        VLOG_WARN(kStartupTasksLogTarget, "[folder-id] backfill failed: {}",
                  stamped.error().message());
        return;
    }
    if (*stamped == 0) return;
    VLOG_INFO(kStartupTasksLogTarget,
              "[folder-id] stamped {} file row(s) with their owning folder in {}", *stamped,
              format_elapsed(std::chrono::steady_clock::now() - started));
}

void mark_launched(const Database& db) {
    (void)db.set_setting(settings::kHasLaunchedBefore, "1");
}

void store_first_profile(const Database& db, std::string_view profile) {
    (void)db.set_setting(settings::kPerformanceProfile, profile);
    (void)db.set_setting(settings::kPerformanceProfileSource, "auto");
}

void record_data_dir(const Database& db, const std::filesystem::path& data_dir) {
    (void)db.set_setting(settings::kAppDataDir, utf8_lossy(data_dir.native()));
}

void apply_theme(const Database& db, const AppHandle& app) {
    auto theme = db.get_setting(settings::kTheme);
    if (!theme || !theme->has_value() || !app.tray) return;
    app.tray->set_theme(theme_from_setting(**theme));
    app.tray->update();
}

void boot_notices(std::stop_token stop, const AppHandle& app, const AppModeState& mode,
                  bool first_run_notice_due, std::chrono::nanoseconds delay) {
    if (!sleep_for(stop, delay)) return;
    app.events->emit("app-mode", std::string(app_mode_name(mode.load())));
    if (first_run_notice_due) app.events->emit("first-run-setup-incomplete", nullptr);
}

void reconcile_launch_at_startup(const Database& db, const ApplyLaunchAtStartup& apply) {
    auto stored = db.get_setting(settings::kLaunchAtStartup);
    // Unknown is not off: removing the entry on a read failure would undo the user's choice.
    if (!stored) return;
    if (Status st = apply(settings::read_exactly_true(*stored)); !st)
        VLOG_WARN(kStartupTasksLogTarget, "[Vantorel] launch_at_startup boot reconcile failed: {}",
                  st.error().message());
}

void mark_interrupted_chat_jobs(const Database& db) {
    if (Status st = db.mark_chat_jobs_interrupted(); !st)
        VLOG_WARN(kStartupTasksLogTarget, "chat_jobs: interrupt-recovery failed: {}",
                  st.error().message());
}

void resume_half_indexed(const Database& db, const IndexQueue& queue, const AppHandle& app) {
    auto folders = db.get_folders();
    if (!folders) {
        VLOG_WARN(kStartupTasksLogTarget, "Resume scan: get_folders failed: {}",
                  folders.error().message());
        return;
    }
    const bool index_exists = std::any_of(folders->begin(), folders->end(), [](const auto& f) {
        return f.fully_indexed_at.has_value();
    });
    if (index_exists) {
        auto notified = db.get_setting(settings::kFirstIndexNotified);
        if (!notified || !notified->has_value()) {
            if (Status st = db.set_setting(settings::kFirstIndexNotified, "preexisting"); st) {
                VLOG_INFO(kStartupTasksLogTarget,
                          "[first-index] existing index found at boot; first-completion "
                          "notification disarmed");
            } else {
                VLOG_WARN(kStartupTasksLogTarget, "[first-index] could not stamp {}: {}",
                          settings::kFirstIndexNotified, st.error().message());
            }
        }
    }
    uint64_t queued = 0;
    for (const FolderRecord& f : *folders) {
        if (!f.indexing_in_progress) continue;
        queue.enqueue_at(f.path, std::nullopt);
        ++queued;
    }
    if (queued == 0) return;
    VLOG_INFO(kStartupTasksLogTarget,
              "[Vantorel] Resumed {} mid-indexed folder(s) from prior session", queued);
    app.events->emit("indexing-resumed-on-launch", queued);
}

void reset_interrupted_summaries(const Database& db, const AppHandle& app) {
    auto reset = db.reset_interrupted_summaries();
    if (!reset || *reset <= 0) return;
    VLOG_INFO(kStartupTasksLogTarget,
              "[Vantorel] Resumed {} interrupted AI summary task(s) from prior session", *reset);
    app.events->emit("ai-summary-resumed-on-launch", *reset);
}

}  // namespace vantorel::startup_tasks
