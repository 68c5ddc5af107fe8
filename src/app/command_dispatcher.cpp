#include "app/command_dispatcher.h"

#include "app/window_permissions.h"
#include "core/latency_stamp.h"

namespace vantorel {

CommandDispatcher::CommandDispatcher(CommandTable table, std::shared_ptr<AppState> state,
                                     AppHandle app, size_t threads)
    : table_(std::move(table)),
      state_(std::move(state)),
      app_(std::move(app)),
      pool_(std::make_unique<ThreadPool>("commands", threads)) {}

void CommandDispatcher::dispatch(const std::string& name, std::optional<Json> args,
                                 const std::string& window, Reply reply) {
    // The window's grant comes first: a refused call runs nothing and reads no argument.
    if (window_may_call_command(window, name) == false) {
        reply(Error(command_not_allowed_error(name, window)));
        return;
    }
    const CommandEntry* entry = table_.find(name);
    if (entry == nullptr) {
        reply(Error(unknown_command_error(name)));
        return;
    }
    if (entry->runs == CommandRuns::InHandler) {
        CommandArgs parsed(name, std::move(args));
        reply(run(name, *entry, parsed, window));
        return;
    }
    // The task owns copies of what it reads; the table outlives it (see pool_).
    pool_->post([this, entry, name, args = std::move(args), window, reply = std::move(reply)]() {
        CommandArgs parsed(name, args);
        reply(run(name, *entry, parsed, window));
    });
}

Result<Json> CommandDispatcher::run(const std::string& name, const CommandEntry& entry,
                                    const CommandArgs& args, const std::string& window) {
    if (!state_) return make_error("state not managed for field `state` on command `{}`", name);
    AppHandle app = app_;
    CommandContext ctx{*state_, app, window, args};
    const std::string stamp = "name=" + name;
    stamp_latency("command-start", stamp);
    // Exceptions never cross into the bridge: a throwing body answers with its message.
    Result<Json> out = Error("");
    try {
        out = entry.body(ctx);
    } catch (const std::exception& e) {
        out = make_error("command {} failed: {}", name, e.what());
    }
    stamp_latency("command-end", stamp);
    return out;
}

}  // namespace vantorel
