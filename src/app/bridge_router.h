// Routes every call that a page makes: shell operations ("plugin:<group>|<op>") are checked
// against the calling window's grants and answered here; every other name goes to the command
// dispatcher. Refused calls are answered with an error and logged. Called on the UI thread;
// the reply may come from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "app/command_dispatcher.h"
#include "platform/webview_shell.h"

namespace vantorel {

class BridgeRouter {
  public:
    // References must outlive the router.
    BridgeRouter(CommandDispatcher& dispatcher, WebviewShell& shell, AppHandle app,
                 std::filesystem::path app_data_dir, std::string version);

    void route(BridgeCall call, WebviewShell::Reply reply);

  private:
    Result<Json> shell_operation(const BridgeCall& call);

    CommandDispatcher& dispatcher_;
    WebviewShell& shell_;
    const AppHandle app_;
    const std::filesystem::path app_data_dir_;
    const std::string version_;
};

}  // namespace vantorel
