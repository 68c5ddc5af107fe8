// The scripted performance audit: the options of a `--perf-audit` launch, the phase name the
// driver shares with its two measuring workers, and the driver that walks the running
// application through its 17 phases, then writes the three reports and asks for the exit.
// The driver reaches the application only through `AuditTargets` (which src/app implements)
// and waits only through `AuditClock`, so tests run it on fakes. The driver runs on one task
// thread; the sampler and the jitter probe run on threads of their own, which it starts and
// joins.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "diagnostics/audit_sampler.h"
#include "sched/app_mode.h"

namespace vantorel::diagnostics {

struct PerfAuditArgs {
    std::optional<std::filesystem::path> folder;  // indexed during the audit
    std::optional<std::filesystem::path> out;     // receives the reports

    bool operator==(const PerfAuditArgs&) const = default;
};

// From the arguments after the program path: none unless one of them is exactly
// "--perf-audit". "--audit-out X" and "--audit-folder X" anywhere give `out` and `folder`; a
// later occurrence replaces an earlier one and a flag in last position is ignored.
std::optional<PerfAuditArgs> read_perf_audit_args(const std::vector<std::string>& args);

// The phase names in script order.
const std::vector<std::string>& audit_phase_names();

// What the phases drive. Calls come from the driver's thread one at a time; failures are the
// implementation's to swallow (the scenario goes on).
class AuditTargets {
  public:
    virtual ~AuditTargets() = default;
    virtual bool embedder_loaded() = 0;
    // Queues the folder with no scheduled time and wakes the queue's worker.
    virtual void queue_folder(const std::filesystem::path& folder) = 0;
    struct QueueState {
        bool active = false;
        size_t pending = 0;
    };
    virtual QueueState queue_state() = 0;
    virtual void search(const std::string& query) = 0;
    virtual void answer(const std::string& question) = 0;
    // Switches the mode and waits until its cascade has run.
    virtual void flip_mode(AppMode mode) = 0;
    // The orderly end of the process with this code.
    virtual void exit(int code) = 0;
};

// The driver's waits and times.
struct AuditClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    // False when the process is stopping: the audit then ends without reports or exit.
    std::function<bool(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::system_clock::time_point()> wall = [] {
        return std::chrono::system_clock::now();
    };
};

struct AuditOptions {
    PerfAuditArgs args;
    // The report folder when `args.out` is absent: the application-data folder.
    std::filesystem::path default_out;
    AuditClock clock;
    SamplerOptions sampler;
    std::chrono::milliseconds probe_interval = kProbeInterval;
    ProbeStarter start_probe;     // empty: start_named_thread
    std::ostream* out = nullptr;  // progress lines; null: standard output
    std::ostream* err = nullptr;  // failures; null: standard error
};

// Runs the whole audit and returns the code it asked `targets.exit` for; nullopt when the
// process stopped meanwhile (then nothing is written and no exit is asked).
std::optional<int> run_perf_audit(AuditTargets& targets, AuditOptions options);

// "None", or Some("PATH") with quotes and backslashes escaped.
std::string debug_optional_path(const std::optional<std::filesystem::path>& path);

}  // namespace vantorel::diagnostics
