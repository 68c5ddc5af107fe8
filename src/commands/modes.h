// The app-mode and performance-profile commands: reading, setting and cycling the app mode
// through the application handle's one mode switcher, reading and applying a performance
// profile with the five AI feature switches it decides, and switching one feature. The
// profile routine is also what the automatic tier runs. Registered once at start-up; the
// bodies run on the command pool.
#pragma once

#include <optional>
#include <string_view>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/command_table.h"
#include "core/result.h"

namespace vantorel {

void add_modes_commands(CommandTable& table);

// Applies a profile name chosen by `source` ("auto" is the automatic tier; anything else,
// and none, is the user): stores the profile and who chose it, resets the five feature
// switches to the profile's defaults, hands the profile to the language models and the
// re-ranker, leaves or clears the upgrade notice "pending_migration", switches the
// background summaries (announced as "background-summary-state") and, for lite, cancels the
// summary and the answer in flight. Fails with "Unknown profile: NAME" before anything is
// written, or with the error of the profile's own write. One run at a time per state
// (`AppState::profile_lock`); blocking; any thread.
Status apply_performance_profile(AppState& state, const AppHandle& app, std::string_view profile,
                                 std::optional<std::string_view> source);

}  // namespace vantorel
