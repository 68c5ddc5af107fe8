#include "app/command_table.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "commands/chat.h"
#include "commands/diagnostics.h"
#include "commands/files.h"
#include "commands/folders.h"
#include "commands/indexing.h"
#include "commands/models.h"
#include "commands/modes.h"
#include "commands/previews.h"
#include "commands/search.h"
#include "commands/settings.h"
#include "commands/summaries.h"
#include "core/logging.h"
#include "core/utf8.h"

namespace vantorel {

CommandTable build_command_table() {
    CommandTable table;
    add_window_commands(table);
    add_dev_commands(table);
    add_files_commands(table);
    add_previews_commands(table);
    add_folders_commands(table);
    add_indexing_commands(table);
    add_chat_commands(table);
    add_search_commands(table);
    add_summary_commands(table);
    add_diagnostics_commands(table);
    add_models_commands(table);
    add_settings_commands(table);
    add_modes_commands(table);
    return table;
}

namespace {

constexpr const char* kCommandTableLogTarget = "app_lib";

// Developer requesters waiting for a result, by request id; owned by the command table's
// `dev_driver_result` entry. Nothing in the system registers one, so the command finds none;
// the table keeps the hook's contract honest.
struct DevRequesters {
    std::mutex mutex;
    std::map<uint64_t, std::function<void(bool, std::string)>> waiting;  // guarded by mutex
};

}  // namespace

void add_dev_commands(CommandTable& table) {
    auto requesters = std::make_shared<DevRequesters>();
    table.add("dev_driver_result", CommandRuns::InHandler,
              [requesters](CommandContext& c) -> Result<Json> {
                  VANTOREL_ASSIGN_OR_RETURN(uint64_t id, c.args.required<uint64_t>("id"));
                  VANTOREL_ASSIGN_OR_RETURN(bool ok, c.args.required<bool>("ok"));
                  VANTOREL_ASSIGN_OR_RETURN(std::string json, c.args.required<std::string>("json"));
                  std::function<void(bool, std::string)> requester;
                  {
                      DevRequesters& r = *requesters;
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
    // The verification routine the main window runs once after it opens, read afresh at each
    // call so that it follows the process environment: null when unset, empty or not UTF-8.
    table.add("dev_verify_mode", CommandRuns::InHandler, [](CommandContext&) -> Result<Json> {
        const char* mode = std::getenv("VANTOREL_DEV_VERIFY");
        if (mode == nullptr || *mode == '\0' || !is_valid_utf8(mode)) return Json(nullptr);
        return Json(std::string(mode));
    });
    // One line of the verification routine in the application log; the logger escapes line
    // breaks and backslashes in every message, so a message cannot forge further lines.
    table.add("dev_verify_log", CommandRuns::InHandler, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(std::string message, c.args.required<std::string>("message"));
        VLOG_INFO(kCommandTableLogTarget, "[dev-verify] {}", message);
        return Json(nullptr);
    });
}

}  // namespace vantorel
