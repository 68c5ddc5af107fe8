// The --watcher option of `vantorel-dev cmd`: first the indexing speed start-up restores from
// the database, then the file watcher over the state (which reads the whole-computer roots
// from the folder rows, without which such a folder would be watched as one tree), watching
// the watchable folders as the boot loader does (none while the global switch is off).
#include "commands/app_discovery.h"
#include "core/settings_keys.h"
#include "tools/vantorel-dev/cmd_session.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

Status start_watcher(CmdSession& session) {
    const AppState& state = *session.headless.state();
    const Database& db = *state.db;
    if (auto speed = db.get_setting(settings::kIndexingSpeed); speed.ok() && *speed)
        state.throttle->set_speed(indexing_speed::parse(**speed).value_or(IndexingSpeed::Auto));
    VANTOREL_ASSIGN_OR_RETURN(auto watcher, discovery::FileWatcher::create(
                                                app_watcher_deps(state, session.headless.app())));
    auto stored = db.get_setting(settings::kWatcherEnabled);
    const bool on = settings::read_watcher_enabled(stored.ok() ? *stored : std::nullopt);
    state.file_watcher.set(std::move(watcher));
    if (on)
        state.file_watcher.with(
            [&](discovery::FileWatcher* w) { watch_watchable_folders(*w, db); });
    return {};
}

Result<std::optional<CmdPreparation>> take_watcher_switch(std::vector<std::string>& args) {
    if (!take_switch(args, "--watcher")) return std::optional<CmdPreparation>();
    CmdPreparation prep;
    prep.after_open = start_watcher;
    return std::optional<CmdPreparation>(std::move(prep));
}

const CmdOptionRegistrar kWatcher({kPrepareWatcher, "[--watcher]", take_watcher_switch});

}  // namespace
}  // namespace vantorel::dev
