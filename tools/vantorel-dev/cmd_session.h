// What `vantorel-dev cmd` runs its commands over, and the options that prepare it. The data
// folder of XDG_DATA_HOME is opened as the application's shared state (HeadlessApp) with
// every event written on standard error as one JSON line and recorded for `wait`; the
// commands go through the application's dispatcher and command table.
//
// An option beyond --window, --batch and --timeout (models, the queue worker, the file
// watcher, ...) registers itself with a static `CmdOptionRegistrar` in its own file: it takes
// its flags out of the argument list and answers with what it prepares, before the folder
// opens (the state's options) and after (the open state, before the first command).
// Preparations run in ascending `order`. Registration happens before main; everything else
// runs on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state_builder.h"
#include "core/result.h"
#include "core/waitable_event_sink.h"

namespace vantorel::dev {

struct CmdSession {
    HeadlessApp& headless;
    // Every event the state emitted so far, in order.
    const WaitableEventSink& recorded;
};

struct CmdPreparation {
    std::function<void(HeadlessOptions&)> before_open;  // may be empty
    std::function<Status(CmdSession&)> after_open;      // may be empty; an error ends the tool
};

// Orders of the preparations that exist; a new option picks its place among them.
inline constexpr int kPrepareModels = 10;   // models into the slots
inline constexpr int kPrepareStored = 15;   // what start-up restores from the database
inline constexpr int kPrepareWatcher = 20;  // the file watcher
inline constexpr int kPrepareWorkers = 30;  // background workers that use all of the above

struct CmdOption {
    int order = 0;
    std::string usage;  // shown in the tool's help, e.g. "[--worker]"
    // Takes the option's flags out of `args`: nullopt when they are absent, an error naming
    // the flag when one is malformed or its model does not load.
    std::function<Result<std::optional<CmdPreparation>>(std::vector<std::string>& args)> take;
};

struct CmdOptionRegistrar {
    explicit CmdOptionRegistrar(CmdOption option);
};

// The registered options in ascending order.
std::vector<CmdOption> cmd_options();

}  // namespace vantorel::dev
