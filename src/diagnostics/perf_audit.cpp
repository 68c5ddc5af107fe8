/*
 * Plays a fixed scenario of waits, searches, questions and mode changes against the application
 * while background workers measure it, then writes the measurements as two CSV files and a
 * markdown report. `run_perf_audit` starts the workers, lets `Driver` walk through the phases,
 * stops the workers and only then collects their samples and ticks. The driver and the workers
 * share one `PhaseState`, which the driver moves on before the work of each phase. A stop request
 * during a wait unwinds the scenario and skips the reports.
 */
#include "diagnostics/perf_audit.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <system_error>
#include <thread>

#include "core/file_io.h"
#include "core/panic.h"
#include "core/utf8.h"
#include "diagnostics/audit_report.h"

namespace vantorel::diagnostics {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// `search_each` takes these from the front, so its count must not exceed five; a count of 3 runs
// "report", "image" and "config".
const std::vector<std::string> kSearchQueries = {"report", "image", "config", "test", "data"};
constexpr const char* kIndexingQuestion = "In one sentence, what kinds of files are here?";
constexpr const char* kBurstQuestion = "Summarise what you can see in my files in one sentence.";

// Stops the scenario when the process is stopping: every wait goes through it.
struct Stopped {};

// Borrows the targets, options and phase, which must outlive it. `options.out` must already be
// set, since the constructor dereferences it.
class Driver {
  public:
    Driver(AuditTargets& targets, AuditOptions& options, PhaseState& phase)
        : t_(targets), o_(options), phase_(phase), out_(*o_.out) {}

    void wait(milliseconds d) {
        // A false return from the clock's sleep means stop. Throwing leaves the nested loops of
        // `run_phases` at once, without a check after every wait.
        if (!o_.clock.sleep(d)) throw Stopped{};
    }
    void set_phase(const std::string& name) {
        phase_.set(name);
        out_ << "[perf-audit] \u2500\u2500 Phase: " << name << " \u2500\u2500" << std::endl;
    }
    void log_indexing_active(const std::string& label) {
        const AuditTargets::QueueState q = t_.queue_state();
        out_ << "[perf-audit]   [" << label << "] indexing active=" << (q.active ? "true" : "false")
             << " pending=" << q.pending << std::endl;
    }
    void search_each(size_t count, milliseconds pause) {
        for (size_t i = 0; i < count; ++i) {
            t_.search(kSearchQueries[i]);
            wait(pause);
        }
    }
    // Uses the same clock as `wait`, so a test clock that advances on sleep also reaches the caps.
    bool elapsed_at_least(std::chrono::steady_clock::time_point since, milliseconds cap) {
        return o_.clock.now() - since >= cap;
    }

    // The phase names and their order match `audit_phase_names`, so a change here needs the same
    // change there. Without a folder the four phases from "indexing" to "indexing-drain" are left
    // out and 13 of the 17 run.
    void run_phases() {
        set_phase("boot-wait");
        const auto polling = o_.clock.now();
        while (true) {
            // Polled every half second. Once the embedder is loaded, six more seconds still count
            // as "boot-wait", which keeps the end of loading out of the idle baseline; at the cap
            // the scenario goes on without the model.
            if (t_.embedder_loaded()) {
                wait(seconds(6));
                break;
            }
            if (elapsed_at_least(polling, seconds(180))) {
                out_ << "[perf-audit] model-load cap hit; proceeding anyway" << std::endl;
                break;
            }
            wait(milliseconds(500));
        }

        set_phase("active-idle-baseline");
        wait(seconds(8));
        if (!o_.args.folder) {
            out_ << "[perf-audit] skipping indexing phase (no --audit-folder)" << std::endl;
        } else {
            set_phase("indexing");
            t_.queue_folder(*o_.args.folder);
            const auto queued = o_.clock.now();
            // Queueing may not start the work at once, so the phase waits until the queue reports
            // active. Reaching the cap only prints a warning: the following phases still run, and
            // their "indexing active" lines show whether they overlapped with indexing.
            while (!t_.queue_state().active) {
                if (elapsed_at_least(queued, seconds(30))) {
                    out_ << "[perf-audit] !! indexing never went active within 30 s \u2014 "
                            "concurrency phases will be meaningless"
                         << std::endl;
                    break;
                }
                wait(milliseconds(300));
            }
            wait(seconds(12));
            log_indexing_active("indexing");

            set_phase("search-while-indexing");
            log_indexing_active("search-while-indexing (start)");
            // 36 searches with 400 ms after each, so at least 14.4 s of search load on top of the
            // indexing.
            for (int round = 0; round < 12; ++round) search_each(3, milliseconds(400));
            log_indexing_active("search-while-indexing (end)");

            set_phase("chat-while-indexing");
            log_indexing_active("chat-while-indexing (start)");
            t_.answer(kIndexingQuestion);
            wait(seconds(2));
            log_indexing_active("chat-while-indexing (end)");

            set_phase("indexing-drain");
            const auto draining = o_.clock.now();
            while (true) {
                const AuditTargets::QueueState q = t_.queue_state();
                // Both conditions are needed: an inactive queue with items still pending is not
                // drained, and the later phases would otherwise be measured with indexing left to
                // do.
                if (!q.active && q.pending == 0) break;
                if (elapsed_at_least(draining, seconds(90))) {
                    out_ << "[perf-audit] indexing-drain cap hit, moving on" << std::endl;
                    break;
                }
                wait(milliseconds(800));
            }
        }

        set_phase("search-burst");
        search_each(5, milliseconds(800));
        set_phase("post-search-idle");
        wait(seconds(8));
        set_phase("ai-chat");
        t_.answer(kBurstQuestion);
        wait(seconds(3));
        set_phase("active-idle-after-chat");
        wait(seconds(8));
        set_phase("transition-performance");
        // The two seconds after the switch stay under the transition name, so its cost is kept
        // apart from the idle phase that follows.
        t_.flip_mode(AppMode::Performance);
        wait(seconds(2));
        set_phase("performance-idle");
        wait(seconds(10));
        set_phase("performance-search");
        search_each(3, milliseconds(800));
        set_phase("transition-gaming");
        t_.flip_mode(AppMode::Gaming);
        wait(seconds(2));
        set_phase("gaming-idle");
        wait(seconds(10));
        set_phase("transition-active");
        t_.flip_mode(AppMode::Active);
        // Going back to Active gets eight seconds where the other two switches get two, before the
        // final idle phase begins.
        wait(seconds(8));
        set_phase("active-idle-final");
        wait(seconds(6));
    }

  private:
    AuditTargets& t_;
    AuditOptions& o_;
    PhaseState& phase_;
    std::ostream& out_;
};

}  // namespace

const std::vector<std::string>& audit_phase_names() {
    static const std::vector<std::string> names = {"boot-wait",
                                                   "active-idle-baseline",
                                                   "indexing",
                                                   "search-while-indexing",
                                                   "chat-while-indexing",
                                                   "indexing-drain",
                                                   "search-burst",
                                                   "post-search-idle",
                                                   "ai-chat",
                                                   "active-idle-after-chat",
                                                   "transition-performance",
                                                   "performance-idle",
                                                   "performance-search",
                                                   "transition-gaming",
                                                   "gaming-idle",
                                                   "transition-active",
                                                   "active-idle-final"};
    return names;
}

std::optional<PerfAuditArgs> read_perf_audit_args(const std::vector<std::string>& args) {
    // Without this flag the other two are ignored and no audit is requested.
    if (std::find(args.begin(), args.end(), "--perf-audit") == args.end()) return std::nullopt;
    PerfAuditArgs out;
    // Stops one short of the end, so a flag given last, with no value after it, is ignored. A
    // value is consumed together with its flag and never read as a flag itself; when a flag is
    // repeated, the last one wins.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--audit-out") {
            out.out = args[++i];
        } else if (args[i] == "--audit-folder") {
            out.folder = args[++i];
        }
    }
    return out;
}

std::string debug_optional_path(const std::optional<fs::path>& path) {
    if (!path) return "None";
    std::string text = "Some(\"";
    // Quotes and backslashes are escaped: a folder named a"b prints as Some("a\"b"). Bytes that
    // are not UTF-8 are replaced first, so the log line stays valid text.
    for (char c : utf8_lossy(path->native())) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\")";
}

// Takes the options by value so that missing streams and a missing sleep can be filled in before
// the driver refers to them. The result is the exit code, or none when the scenario was stopped.
std::optional<int> run_perf_audit(AuditTargets& targets, AuditOptions options) {
    if (options.out == nullptr) options.out = &std::cout;
    if (options.err == nullptr) options.err = &std::cerr;
    if (!options.clock.sleep)
        options.clock.sleep = [](milliseconds d) {
            std::this_thread::sleep_for(d);
            // The default sleep never asks to stop, so without a clock from the caller the
            // scenario runs to its end.
            return true;
        };
    std::ostream& out = *options.out;
    std::ostream& err = *options.err;
    out << "[perf-audit] starting (folder=" << debug_optional_path(options.args.folder) << ")"
        << std::endl;
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    // The workers get the real steady clock's start, while the scenario's length is measured on
    // the replaceable clock.
    const auto start = std::chrono::steady_clock::now();
    const auto scenario_start = options.clock.now();
    PhaseState phase("boot-wait");
    auto started = AuditWorkers::start(
        phase, start, pid, options.sampler, options.probe_interval,
        options.start_probe ? options.start_probe : ProbeStarter(start_named_thread));
    // Without the probe there is nothing to report, so the run ends with code 1 before the first
    // phase and before any folder is created.
    if (!started.ok()) {
        err << "[perf-audit] spawn jitter probe: " << started.error().message() << std::endl;
        targets.exit(1);
        return 1;
    }
    AuditWorkers& workers = **started;

    Driver driver(targets, options, phase);
    try {
        driver.run_phases();
    } catch (const Stopped&) {
        // The workers are stopped here too, but `targets.exit` is not called: the process is
        // already stopping.
        workers.stop();
        return std::nullopt;
    }
    workers.stop();

    // Read after `stop`, so both lists are final and the files and the closing totals agree.
    const std::vector<Sample> sample_list = workers.samples();
    const std::vector<JitterTick> tick_list = workers.ticks();
    const fs::path folder = options.args.out.value_or(options.default_out);
    // Taken once, so the file names and the time given to the markdown report come from the same
    // instant.
    const auto now = options.clock.wall();
    const AuditReportPaths paths = audit_report_paths(folder, now);
    bool all_written = true;
    std::vector<std::pair<const char*, fs::path>> written;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // An existing folder is not an error. If this fails no file is tried, but the totals are still
    // printed and the code becomes 1.
    if (ec) {
        err << "[perf-audit] cannot create the report folder " << folder.string() << ": "
            << ec.message() << std::endl;
        all_written = false;
    } else {
        const std::pair<const char*, std::pair<fs::path, std::string>> files[] = {
            {"csv    at ", {paths.csv, samples_csv(sample_list)}},
            {"jitter at ", {paths.jitter, jitter_csv(tick_list)}},
            {"report at ", {paths.markdown, audit_markdown(sample_list, tick_list, now)}},
        };
        for (const auto& [label, file] : files) {
            // Each file is tried on its own: one failed write is reported and sets the code, and
            // the others are still written.
            if (Status st = write_file_atomic(file.first, file.second); !st) {
                err << "[perf-audit] cannot write " << file.first.string() << ": "
                    << st.error().message() << std::endl;
                all_written = false;
            } else {
                written.emplace_back(label, file.first);
            }
        }
    }
    // The report line first, then the two CSV files, as a run that wrote everything shows it.
    std::sort(written.begin(), written.end(), [](const auto& a, const auto& b) {
        // The markdown file is written last but ranks 0 against 1 for the others, which moves it
        // to the front.
        auto rank = [](const char* l) { return std::string_view(l) == "report at " ? 0 : 1; };
        return rank(a.first) < rank(b.first);
    });
    if (!written.empty()) {
        out << "[perf-audit] DONE. ";
        for (size_t i = 0; i < written.size(); ++i) {
            if (i > 0) out << "\n              ";
            out << written[i].first << written[i].second.string();
        }
        out << std::endl;
    }
    // Whole seconds, cut off rather than rounded: 59.9 s shows as 59s.
    const auto took = std::chrono::duration_cast<seconds>(options.clock.now() - scenario_start);
    out << "[perf-audit] " << sample_list.size() << " resource samples, " << tick_list.size()
        << " jitter ticks, scenario took " << took.count() << "s" << std::endl;
    // 0 only when the folder and all three files succeeded; a partly written report still counts
    // as a failure.
    const int code = all_written ? 0 : 1;
    targets.exit(code);
    return code;
}

}  // namespace vantorel::diagnostics
