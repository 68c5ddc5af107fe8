// Routes every call that a page makes: shell operations ("plugin:<group>|<op>") are checked
// against the calling window's grants and answered here; every other name goes to the command
// dispatcher. Refused calls are answered with an error and logged. The updater's operations
// run on the blocking pool and send their progress to the calling window as
// "vantorel://updater-progress"; the file dialog answers when the user closes it; a restart is
// handed to the owner's hook. Called on the UI thread; the reply may come from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/command_dispatcher.h"
#include "app/updater.h"
#include "platform/webview_shell.h"

namespace vantorel {

class BridgeRouter {
  public:
    // References must outlive the router.
    BridgeRouter(CommandDispatcher& dispatcher, WebviewShell& shell, AppHandle app,
                 std::filesystem::path app_data_dir, std::string version);

    // Set before the first call. Without an updater its operations fail with "the updater
    // is not available"; without a restart hook "plugin:process|restart" fails.
    void set_updater(std::shared_ptr<Updater> updater) { updater_ = std::move(updater); }
    void set_restart(std::function<void()> restart) { restart_ = std::move(restart); }

    void route(BridgeCall call, WebviewShell::Reply reply);

  private:
    Result<Json> shell_operation(const BridgeCall& call);
    // The file dialog: answered when the user closes it.
    void file_dialog(const BridgeCall& call, WebviewShell::Reply reply);
    // The updater's operations, off the UI thread.
    void updater_operation(const BridgeCall& call, WebviewShell::Reply reply);

    CommandDispatcher& dispatcher_;
    WebviewShell& shell_;
    const AppHandle app_;
    const std::filesystem::path app_data_dir_;
    const std::string version_;
    std::shared_ptr<Updater> updater_;
    std::function<void()> restart_;
};

}  // namespace vantorel
