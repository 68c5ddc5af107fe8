// The one doorway from the pages to the back end: refuses a command that the calling window
// is not granted (app/window_permissions.h), finds a command by its exact name, runs its body
// inline (the few synchronous commands) or on the command pool, and answers the caller
// exactly once with the body's JSON or its error text. The dispatcher keeps no state of its
// own beyond the table; `dispatch` may be called from any thread (the UI thread in practice)
// and the reply may come on any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/command_table.h"
#include "core/json.h"
#include "core/result.h"
#include "core/task_runtime.h"

namespace vantorel {

class CommandDispatcher {
  public:
    using Reply = std::function<void(Result<Json>)>;

    // `state` may be null only before start-up has placed it; bodies then get the
    // "state not managed" error. Task bodies run on a pool of `threads` workers owned here.
    CommandDispatcher(CommandTable table, std::shared_ptr<AppState> state, AppHandle app,
                      size_t threads = 8);

    // `args` is the argument object; nullopt stands for a raw byte payload.
    void dispatch(const std::string& name, std::optional<Json> args, const std::string& window,
                  Reply reply);

    // Whether a built body answers to `name`.
    bool knows(std::string_view name) const { return table_.find(name) != nullptr; }

  private:
    Result<Json> run(const std::string& name, const CommandEntry& entry, const CommandArgs& args,
                     const std::string& window);

    const CommandTable table_;
    const std::shared_ptr<AppState> state_;
    const AppHandle app_;
    // Declared last: destroyed first, so queued task bodies finish while the table lives.
    std::unique_ptr<ThreadPool> pool_;
};

}  // namespace vantorel
