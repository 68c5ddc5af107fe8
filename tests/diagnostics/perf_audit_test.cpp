// The audit's driver on fake targets and a fake clock: the phase order with and without a
// folder, every wait, the three caps, the stop of both workers, the reports it writes and the
// exits of a run that could not write them or start its probe.
#include "diagnostics/perf_audit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "diagnostics/audit_report.h"
#include "support/temp_dir.h"

namespace vantorel::diagnostics {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::TempDir;
using testing::write_file;

// Every call and wait of the driver, in order, on a clock that moves only when it waits.
struct FakeApp final : AuditTargets {
    // The driver's calls and the clock's waits share this one list, so a single comparison checks
    // how they interleave. Queue polls are not recorded.
    std::vector<std::string> trace;
    // Moved only by the sleep function that AuditRun installs, so minutes of scripted waits pass
    // at once.
    std::chrono::steady_clock::time_point now{};
    int embedder_after = 0;  // polls before the embedder reads loaded; -1 never
    int active_after = 0;    // queue polls before an item is active; -1 never
    int drained_after = 0;   // drain polls before the queue is empty; -1 never
    // One counter serves the embedder polls and, after queue_folder has reset it, the queue polls.
    int polls = 0;
    bool queued = false;
    // Exit codes are recorded rather than ending the test process; an empty list means the driver
    // never asked to exit.
    std::vector<int> exits;

    bool embedder_loaded() override {
        trace.push_back("embedder?");
        // The old count is compared, so 2 gives false, false, true: three polls with two waits
        // between them. With 0 the first poll succeeds.
        return embedder_after >= 0 && polls++ >= embedder_after;
    }
    void queue_folder(const fs::path& folder) override {
        trace.push_back("queue " + folder.string());
        queued = true;
        // Without this reset the embedder polls would count towards active_after and the queue
        // would turn active too early.
        polls = 0;
    }
    QueueState queue_state() override {
        if (!queued) return {};
        ++polls;
        if (active_after >= 0 && polls > active_after) {
            // Active from then on until the drain's count runs out.
            // Five state lines run between the first active poll and the drain.
            const bool draining = drained_after >= 0 && polls > active_after + 6 + drained_after;
            // With active_after 2 and drained_after 1, polls 1 and 2 are inactive, 3 is the first
            // active one, 4 to 8 serve the state lines, 9 is a drain poll that still finds work
            // and 10 finds the queue empty. A state line added to or removed from the driver
            // shifts this count, so the 6 above must change with it.
            return draining ? QueueState{} : QueueState{true, 2};
        }
        // Three items stay pending while nothing is active, so a queue that never starts never
        // looks drained either, and the drain wait runs to its cap.
        return {false, 3};
    }
    void search(const std::string& q) override { trace.push_back("search " + q); }
    void answer(const std::string& q) override { trace.push_back("answer " + q); }
    void flip_mode(AppMode m) override { trace.push_back("flip " + std::string(app_mode_name(m))); }
    void exit(int code) override { exits.push_back(code); }
};

struct AuditRun {
    TempDir dir;
    FakeApp app;
    std::ostringstream out, err;
    // Stays empty when the driver returns no code, which is how a stopped run differs from one
    // that ended with 0.
    std::optional<int> code;
    // Fixed, so a test can work out the report paths with audit_report_paths and get the names the
    // run used.
    const std::chrono::system_clock::time_point wall =
        std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

    // The clock functions hold a pointer to this object, so it must stay in place and outlive the
    // run that uses these options.
    AuditOptions options(PerfAuditArgs args = {}) {
        AuditOptions o;
        o.args = std::move(args);
        o.default_out = dir / "data";
        o.clock.now = [this] { return app.now; };
        // Records the wait, advances the fake clock by the same amount and returns at once. True
        // tells the driver to go on; false would stop the run.
        o.clock.sleep = [this](milliseconds d) {
            app.trace.push_back("wait " + std::to_string(d.count()));
            app.now += d;
            return true;
        };
        o.clock.wall = [this] { return wall; };
        o.sampler.interval = milliseconds(1);
        // An empty reading keeps the results independent of the graphics hardware on the test
        // machine.
        o.sampler.gpu = [](uint32_t) { return GpuReader::Reading{}; };
        o.probe_interval = milliseconds(1);
        o.out = &out;
        o.err = &err;
        return o;
    }
    void run(AuditOptions o) { code = run_perf_audit(app, std::move(o)); }
    std::vector<std::string> out_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(out.str());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // Recovers the phase names from the printed headings, in print order. The rule characters take
    // several bytes each in UTF-8, so the lengths come from the strings themselves and not from a
    // count of characters.
    std::vector<std::string> phases() const {
        const std::string head = "[perf-audit] \u2500\u2500 Phase: ", tail = " \u2500\u2500";
        std::vector<std::string> names;
        for (const std::string& l : out_lines())
            if (l.starts_with(head) && l.ends_with(tail))
                names.push_back(l.substr(head.size(), l.size() - head.size() - tail.size()));
        return names;
    }
    // Matches whole entries, so counting "wait 800" does not pick up "wait 8000".
    size_t count(const std::string& entry) const {
        return static_cast<size_t>(std::count(app.trace.begin(), app.trace.end(), entry));
    }
};

// The part of the script that runs after the indexing phases, with or without a folder. Its waits
// add up to 63.4 s.
const std::vector<std::string> kTail = {
    "search report",
    "wait 800",
    "search image",
    "wait 800",
    "search config",
    "wait 800",
    "search test",
    "wait 800",
    "search data",
    "wait 800",
    "wait 8000",  // post-search-idle
    "answer Summarise what you can see in my files in one sentence.",
    "wait 3000",
    "wait 8000",  // active-idle-after-chat
    "flip performance",
    "wait 2000",
    "wait 10000",
    "search report",
    "wait 800",
    "search image",
    "wait 800",
    "search config",
    "wait 800",
    "flip gaming",
    "wait 2000",
    "wait 10000",
    "flip active",
    "wait 8000",
    "wait 6000"};

TEST(PerfAudit, WithoutAFolderTheIndexingPhasesNeverBegin) {
    AuditRun r;
    r.run(r.options());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.app.exits, std::vector<int>{0});
    // The embedder is loaded at the first poll, so no 500 ms wait appears. These 6 s and 8 s plus
    // the 63.4 s of kTail give the 77.4 s checked at the end.
    std::vector<std::string> expected = {"embedder?", "wait 6000", "wait 8000"};
    expected.insert(expected.end(), kTail.begin(), kTail.end());
    EXPECT_EQ(r.app.trace, expected);
    std::vector<std::string> phases = audit_phase_names();
    // Removes entries 2 to 5, the four phases that need a folder; the two before them and those
    // after still run. A phase added to the list ahead of these or among them moves this range.
    phases.erase(phases.begin() + 2, phases.begin() + 6);
    EXPECT_EQ(r.phases(), phases);
    const auto lines = r.out_lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[perf-audit] starting (folder=None)");
    EXPECT_EQ(lines[3], "[perf-audit] skipping indexing phase (no --audit-folder)");

    // The reports land in the data folder; "DONE" names the three, the report first.
    const AuditReportPaths paths = audit_report_paths(r.dir / "data", r.wall);
    for (const fs::path& p : {paths.csv, paths.jitter, paths.markdown})
        EXPECT_TRUE(fs::is_regular_file(p)) << p;
    const size_t n = lines.size();
    ASSERT_GE(n, 4u);
    EXPECT_EQ(lines[n - 4], "[perf-audit] DONE. report at " + paths.markdown.string());
    EXPECT_EQ(lines[n - 3], "              csv    at " + paths.csv.string());
    EXPECT_EQ(lines[n - 2], "              jitter at " + paths.jitter.string());
    // The fake clock moved 77.4 s of waits.
    EXPECT_TRUE(lines[n - 1].ends_with(" jitter ticks, scenario took 77s")) << lines[n - 1];
    EXPECT_TRUE(r.err.str().empty()) << r.err.str();
    EXPECT_TRUE(testing::read_file(paths.csv).starts_with(
        "t_ms,phase,rss_mb,vram_mb,vram_total_mb,gpu_util_pct,cpu_pct\n"));
    // The stop name ends the workers through the same phase value that labels the samples, so a
    // sample taken during shutdown must not carry it into the CSV.
    EXPECT_EQ(testing::read_file(paths.csv).find("__STOP__"), std::string::npos);
}

TEST(PerfAudit, WithAFolderEveryPhaseRunsInOrderWithItsWaits) {
    AuditRun r;
    r.app.embedder_after = 2;
    r.app.active_after = 2;
    r.app.drained_after = 1;
    // The folder need not exist, since the fake only records it. The quotes and the backslash are
    // there to test the escaping in the start line.
    r.run(r.options({fs::path("/data/my \"docs\"\\x"), r.dir / "out"}));
    EXPECT_EQ(r.code, 0);
    // The start line shows the path quoted, with its quotes and backslash escaped, while the queue
    // call in the trace below gets it unchanged.
    EXPECT_EQ(r.out_lines()[0],
              "[perf-audit] starting (folder=Some(\"/data/my \\\"docs\\\"\\\\x\"))");
    EXPECT_EQ(r.phases(), audit_phase_names());

    // Two failed embedder polls cost 500 ms each and two inactive queue polls 300 ms each. The
    // queue polls leave only their waits in the trace.
    std::vector<std::string> expected = {
        "embedder?", "wait 500",  "embedder?", "wait 500",
        "embedder?", "wait 6000", "wait 8000", "queue /data/my \"docs\"\\x",
        "wait 300",  "wait 300",  "wait 12000"};
    // Twelve rounds of three searches with 400 ms after each take 14.4 s, all while the fake queue
    // is active.
    for (int round = 0; round < 12; ++round)
        for (const char* q : {"report", "image", "config"}) {
            expected.push_back(std::string("search ") + q);
            expected.push_back("wait 400");
        }
    expected.push_back("answer In one sentence, what kinds of files are here?");
    expected.push_back("wait 2000");
    // The single drain wait: the first drain poll still finds work and the second finds the queue
    // empty.
    expected.push_back("wait 800");
    expected.insert(expected.end(), kTail.begin(), kTail.end());
    EXPECT_EQ(r.app.trace, expected);
    const std::string out = r.out.str();
    // The pending count of 2 comes from the fake's active state. The line at the end of the chat
    // phase shows that work was still under way when the concurrent phases finished.
    for (const char* line :
         {"[perf-audit]   [indexing] indexing active=true pending=2\n",
          "[perf-audit]   [search-while-indexing (start)] indexing active=true pending=2\n",
          "[perf-audit]   [chat-while-indexing (end)] indexing active=true pending=2\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    EXPECT_EQ(out.find("cap hit"), std::string::npos);
    EXPECT_TRUE(fs::exists(audit_report_paths(r.dir / "out", r.wall).markdown));
    // The output folder given in the arguments replaces the default, which must not even be
    // created.
    EXPECT_FALSE(fs::exists(r.dir / "data"));
}

TEST(PerfAudit, TheThreeCapsPrintTheirLinesAndTheScriptGoesOn) {
    AuditRun r;
    // Neither the embedder nor the queue ever becomes ready, so each wait can end only through its
    // cap on the fake clock.
    r.app.embedder_after = -1;
    r.app.active_after = -1;
    r.run(r.options({fs::path("/f"), std::nullopt}));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.count("embedder?"), 361u);  // 180 s of 500 ms polls, and the one at the cap
    EXPECT_EQ(r.count("wait 500"), 360u);
    EXPECT_EQ(r.count("wait 300"), 100u);          // 30 s
    // 112 drain waits reach 89.6 s, still under the cap, so a 113th is needed and ends at 90.4 s.
    // The 5 and the 3 are the searches in kTail that wait 800 ms.
    EXPECT_EQ(r.count("wait 800"), 113u + 5 + 3);  // 90 s of drain polls, the burst, the search
    const std::string out = r.out.str();
    for (const char* line :
         {"[perf-audit] model-load cap hit; proceeding anyway\n",
          "[perf-audit] !! indexing never went active within 30 s \u2014 concurrency phases will "
          "be meaningless\n",
          "[perf-audit]   [indexing] indexing active=false pending=3\n",
          "[perf-audit] indexing-drain cap hit, moving on\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // A cap does not skip anything: even the phases that depend on indexing still run and print
    // their headings.
    EXPECT_EQ(r.phases(), audit_phase_names());
}

TEST(PerfAudit, AReportNotWrittenEndsWithCodeOneAndDoneNamesOnlyTheWrittenFiles) {
    AuditRun r;
    const AuditReportPaths paths = audit_report_paths(r.dir / "out", r.wall);
    // A folder cannot be opened for writing as a file, so just this report fails while the CSV and
    // the jitter file can still be written beside it.
    fs::create_directories(paths.markdown);  // the report's name is taken by a folder
    r.run(r.options({std::nullopt, r.dir / "out"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.app.exits, std::vector<int>{1});
    EXPECT_NE(r.err.str().find("[perf-audit] cannot write " + paths.markdown.string()),
              std::string::npos)
        << r.err.str();
    // With the report missing, the CSV moves up into the DONE line, so the output never points to
    // a file that was not written.
    EXPECT_NE(r.out.str().find("[perf-audit] DONE. csv    at " + paths.csv.string() +
                               "\n              jitter at " + paths.jitter.string() + "\n"),
              std::string::npos)
        << r.out.str();

    AuditRun blocked;
    write_file(blocked.dir / "file", "x");
    // The parent of the output folder is a regular file, so the folder cannot be created and no
    // report at all can be written. DONE must then not appear.
    blocked.run(blocked.options({std::nullopt, blocked.dir / "file" / "out"}));
    EXPECT_EQ(blocked.code, 1);
    EXPECT_NE(blocked.err.str().find("[perf-audit] cannot create the report folder"),
              std::string::npos);
    EXPECT_EQ(blocked.out.str().find("DONE"), std::string::npos);
}

TEST(PerfAudit, AProbeThatCannotStartStopsTheSamplerAndExitsWithOne) {
    AuditRun r;
    AuditOptions o = r.options();
    // Returns an error in place of a thread and ignores the function it is given, so the probe's
    // body never runs.
    o.start_probe = [](std::function<void()>) -> Result<std::jthread> {
        return Error("Resource temporarily unavailable");
    };
    r.run(std::move(o));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.app.exits, std::vector<int>{1});
    EXPECT_EQ(r.err.str(), "[perf-audit] spawn jitter probe: Resource temporarily unavailable\n");
    // The probe is started before the first poll or wait, so a failure there leaves the app
    // untouched.
    EXPECT_TRUE(r.app.trace.empty());
    EXPECT_FALSE(fs::exists(r.dir / "data"));
}

TEST(PerfAudit, AStopMidwayEndsWithoutReportsOrExit) {
    AuditRun r;
    AuditOptions o = r.options();
    int waits = 0;
    // Returns true, true, false: the third wait, the one after the first search of kTail, asks the
    // driver to stop. This version neither records the wait nor moves the clock.
    o.clock.sleep = [&waits](milliseconds) { return ++waits < 3; };
    r.run(std::move(o));
    // No code at all, rather than 0 or 1, and no exit call: a stopped run leaves the ending to its
    // caller.
    EXPECT_EQ(r.code, std::nullopt);
    EXPECT_TRUE(r.app.exits.empty());
    EXPECT_FALSE(fs::exists(r.dir / "data"));
}

TEST(AuditWorkers, StopEndsBothWorkersAndNothingCarriesTheStopName) {
    TempDir proc;
    // The second field is the resident size in pages, 256 here.
    write_file(proc / "self" / "statm", "1000 256 10 1 0 100 0\n");
    // The process name contains a space and a closing parenthesis, so the fields after it can be
    // found only by looking for the last parenthesis. The 100 and 50 are user and system CPU
    // ticks.
    write_file(proc / "self" / "stat",
               "42 (a b) c) S 1 1 1 0 -1 0 0 0 0 0 100 50 0 0 20 0 1 0 1 0 0\n");
    PhaseState phase("indexing");
    SamplerOptions sampler;
    sampler.proc_root = proc.path();
    sampler.interval = milliseconds(2);
    sampler.gpu = [](uint32_t) { return GpuReader::Reading{7, 8000, 42}; };
    // Unlike the driver tests above, this one starts the workers directly and uses the real clock.
    auto workers =
        AuditWorkers::start(phase, std::chrono::steady_clock::now(), 42, sampler, milliseconds(1));
    ASSERT_TRUE(workers.ok());
    // Waits for at least three entries from each worker, so the stop acts on workers known to be
    // running and the loops below have something to check.
    while ((*workers)->samples().size() < 3 || (*workers)->ticks().size() < 3)
        std::this_thread::sleep_for(milliseconds(1));
    (*workers)->stop();
    EXPECT_EQ(phase.read(), "__STOP__");
    const auto samples = (*workers)->samples();
    const auto ticks = (*workers)->ticks();
    // Ten sampler intervals and twenty probe intervals: a worker that was still alive would add
    // entries in this time and change the counts below.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ((*workers)->samples().size(), samples.size());
    EXPECT_EQ((*workers)->ticks().size(), ticks.size());
    // Whole mebibytes, rounded down: 256 pages of 4096 bytes give 1. Reading the page size from
    // the system keeps the check right where pages are larger.
    const uint64_t rss = 256 * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1048576;
    for (const Sample& s : samples) {
        EXPECT_EQ(s.phase, "indexing");
        EXPECT_EQ(s.rss_mb, rss);
        EXPECT_EQ(s.vram_mb, 7u);
        EXPECT_EQ(s.vram_total_mb, 8000u);
        EXPECT_EQ(s.gpu_util_pct, 42);
        EXPECT_EQ(s.cpu_pct, 0.0f);  // the fixture's CPU time never moves
    }
    // The stop name was set while both workers were running, yet no tick may carry it, just as no
    // sample may.
    for (const JitterTick& t : ticks) EXPECT_EQ(t.phase, "indexing");
}

}  // namespace
}  // namespace vantorel::diagnostics
