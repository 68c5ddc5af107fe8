#include "app/command_table.h"

#include <map>
#include <mutex>

namespace vantorel {

CommandTable build_command_table() {
    CommandTable table;
    add_window_commands(table);
    add_dev_commands(table);
    return table;
}

namespace {

// Developer requesters waiting for a result, by request id. Nothing in the system registers
// one, so `dev_driver_result` finds none; the table keeps the hook's contract honest.
struct DevRequesters {
    std::mutex mutex;
    std::map<uint64_t, std::function<void(bool, std::string)>> waiting;  // guarded by mutex
};

DevRequesters& dev_requesters() {
    static DevRequesters r;
    return r;
}

}  // namespace

void add_dev_commands(CommandTable& table) {
    table.add("dev_driver_result", CommandRuns::InHandler, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(uint64_t id, c.args.required<uint64_t>("id"));
        VANTOREL_ASSIGN_OR_RETURN(bool ok, c.args.required<bool>("ok"));
        VANTOREL_ASSIGN_OR_RETURN(std::string json, c.args.required<std::string>("json"));
        std::function<void(bool, std::string)> requester;
        {
            auto& r = dev_requesters();
            std::lock_guard lock(r.mutex);
            auto it = r.waiting.find(id);
            if (it != r.waiting.end()) {
                requester = std::move(it->second);
                r.waiting.erase(it);
            }
        }
        if (requester) requester(ok, std::move(json));
        return Json(nullptr);
    });
}

}  // namespace vantorel
