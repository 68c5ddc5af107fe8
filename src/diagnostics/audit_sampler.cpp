/*
 * Collects the audit's raw data on two threads: one samples memory, CPU and GPU use at an
 * interval, the other measures how late a plain sleep wakes. Both label each record with the
 * current phase read from a shared PhaseState and append it to a shared list. The same phase value
 * is the stop signal, so setting kStopPhase ends both loops. Process figures come from /proc and
 * card figures from nvidia-smi, and a source that cannot be read leaves its fields at their
 * defaults instead of ending the run. AuditWorkers owns both threads and joins them before it goes
 * away.
 */
#include "diagnostics/audit_sampler.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "diagnostics/log_folders.h"
#include "sched/gpu_queries.h"

namespace vantorel::diagnostics {

namespace fs = std::filesystem;

namespace {

// Returns a view into the same characters, so the result lives only as long as the text behind s.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Splits at each comma and trims the parts: "12, 345" gives "12" and "345". An empty line still
// gives one empty field, so callers test the count before they index.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (true) {
        const size_t comma = line.find(',', pos);
        fields.push_back(
            trim(line.substr(pos, comma == std::string_view::npos ? comma : comma - pos)));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return fields;
}

// The files of /proc report a size of 0, so they are read to their end, not by their size.
std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

bool on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view dirs(path);
    while (true) {
        const size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // By the rules of PATH an empty entry, as between two colons, means the current directory.
        const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace

ProcReader::ProcReader(fs::path root) : root_(std::move(root)) {}

// Memory is read afresh on each call, but CPU use is the difference from the previous successful
// call, so the first call reports none. One reader must therefore be kept for a whole run.
ProcReader::Reading ProcReader::read(std::chrono::steady_clock::time_point now) {
    Reading r;
    if (auto statm = read_small_file(root_ / "self" / "statm")) {
        // size resident shared ...: the second field, in pages.
        const std::string_view text = *statm;
        const size_t sp = text.find(' ');
        if (sp != std::string_view::npos) {
            const std::string_view rest = text.substr(sp + 1);
            if (auto pages = parse_plus_decimal(rest.substr(0, rest.find_first_of(" \n"))))
                r.rss_mb = *pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1048576;
        }
    }
    std::optional<uint64_t> ticks;
    if (auto stat = read_small_file(root_ / "self" / "stat")) {
        // The command name may hold spaces and parentheses: the fields follow its last ')'.
        const size_t close = stat->rfind(')');
        if (close != std::string::npos) {
            std::vector<std::string_view> fields;
            std::string_view rest = std::string_view(*stat).substr(close + 1);
            while (!rest.empty()) {
                // Removes the blank left in front by the previous turn and the newline at the end
                // of the line.
                rest = trim(rest);
                const size_t sp = rest.find(' ');
                fields.push_back(rest.substr(0, sp));
                if (sp == std::string_view::npos) break;
                rest.remove_prefix(sp);
            }
            // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
            if (fields.size() > 12) {
                auto utime = parse_plus_decimal(fields[11]);
                auto stime = parse_plus_decimal(fields[12]);
                if (utime && stime) ticks = *utime + *stime;
            }
        }
    }
    // Needs an earlier reading, a tick count that has not gone down, which would wrap the unsigned
    // subtraction, and a later time, which avoids dividing by zero.
    if (ticks && last_ticks_ && *ticks >= *last_ticks_ && now > last_at_) {
        const double cpu_secs = static_cast<double>(*ticks - *last_ticks_) /
                                static_cast<double>(::sysconf(_SC_CLK_TCK));
        const double wall_secs = std::chrono::duration<double>(now - last_at_).count();
        // This is a share of one core, so several busy threads can exceed 100: 50 ticks at 100 per
        // second within 0.25 s give 200.
        r.cpu_pct = static_cast<float>(cpu_secs / wall_secs * 100.0);
    }
    // After a failed read the old baseline stays, and the next percentage covers the longer span.
    if (ticks) {
        last_ticks_ = ticks;
        last_at_ = now;
    }
    return r;
}

// Expects one "pid, megabytes" line per process. Lines with too few fields or with values that do
// not parse are skipped; a later line for the same pid replaces an earlier one, and without a
// match the result is 0.
uint64_t parse_compute_apps(std::string_view output, uint32_t pid) {
    uint64_t vram = 0;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t lf = output.find('\n', pos);
        if (lf == std::string_view::npos) lf = output.size();
        const auto fields = fields_of(output.substr(pos, lf - pos));
        // For a last line without a newline this moves past the end and finishes the loop.
        pos = lf + 1;
        if (fields.size() < 2) continue;
        const auto id = parse_plus_decimal(fields[0]);
        const auto mb = parse_plus_decimal(fields[1]);
        if (id && *id == pid && mb) vram = *mb;
    }
    return vram;
}

// Only the first line is used, so with several cards the figures are those of the first one
// listed. "37, 2048" gives 37 and 2048.
std::pair<uint8_t, uint64_t> parse_gpu_query(std::string_view output) {
    std::string_view line = output.substr(0, output.find('\n'));
    const auto fields = fields_of(line);
    if (fields.size() < 2) return {0, 0};
    const auto util = parse_plus_decimal(fields[0]);
    const auto used = parse_plus_decimal(fields[1]);
    // A utilization above 255 becomes 0, as the cast would otherwise cut it down to a wrong but
    // plausible number.
    return {util && *util <= 255 ? static_cast<uint8_t>(*util) : uint8_t{0}, used.value_or(0)};
}

// PATH is searched once, here, so a machine without the tool does not try to start it for each
// sample.
GpuReader::GpuReader() : available_(on_path("nvidia-smi")) {}

GpuReader::Reading GpuReader::read(uint32_t pid) const {
    Reading r;
    if (!available_) return r;
    if (auto apps = gpu::query_nvidia_smi("--query-compute-apps=pid,used_memory"))
        r.vram_mb = parse_compute_apps(*apps, pid);
    if (auto gpu = gpu::query_nvidia_smi("--query-gpu=utilization.gpu,memory.used")) {
        const auto [util, used] = parse_gpu_query(*gpu);
        r.gpu_util_pct = util;
        r.vram_total_mb = used;
    }
    return r;
}

void run_sampler(const PhaseState& phase, SharedList<Sample>& samples,
                 std::chrono::steady_clock::time_point start, uint32_t pid,
                 const SamplerOptions& options) {
    using Clock = std::chrono::steady_clock;
    const auto sleep = [&options](std::chrono::milliseconds d) {
        if (options.sleep) {
            options.sleep(d);
        } else {
            std::this_thread::sleep_for(d);
        }
    };
    std::function<GpuReader::Reading(uint32_t)> gpu = options.gpu;
    // The reader lives inside the function object, so its search of PATH happens once per run.
    if (!gpu) gpu = [reader = GpuReader()](uint32_t id) { return reader.read(id); };
    ProcReader proc(options.proc_root);
    (void)proc.read(Clock::now());
    // The reading before this sleep sets the CPU baseline, so the first stored sample already
    // covers a full interval.
    sleep(options.interval);
    while (true) {
        const auto now = Clock::now();
        const ProcReader::Reading own = proc.read(now);
        const GpuReader::Reading card = gpu(pid);
        // The phase is read after the measurements, so a sample taken across a phase change
        // carries the newer name, and one that overlaps the stop is dropped.
        std::string name = phase.read();
        if (name == kStopPhase) return;
        Sample s;
        s.t_ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        s.phase = std::move(name);
        s.rss_mb = own.rss_mb;
        s.vram_mb = card.vram_mb;
        s.vram_total_mb = card.vram_total_mb;
        s.gpu_util_pct = card.gpu_util_pct;
        s.cpu_pct = own.cpu_pct;
        samples.push(std::move(s));
        // The stop is noticed only after this sleep and the next round of readings, so ending the
        // loop can take that long.
        sleep(options.interval);
    }
}

// Measures each wake from the one before, not from a fixed timetable, so one late wake does not
// make the following ones count as late. With an interval of 16 ms and 18.5 ms elapsed, the tick
// records 2500 us.
void run_jitter_probe(const PhaseState& phase, SharedList<JitterTick>& ticks,
                      std::chrono::milliseconds interval) {
    using Clock = std::chrono::steady_clock;
    auto previous = Clock::now();
    while (true) {
        std::this_thread::sleep_for(interval);
        const auto now = Clock::now();
        const auto slept = now - previous;
        const uint64_t late =
            slept > interval
                ? static_cast<uint64_t>(
                      std::chrono::duration_cast<std::chrono::microseconds>(slept - interval)
                          .count())
                : 0;
        std::string name = phase.read();
        if (name == kStopPhase) return;
        ticks.push(JitterTick{std::move(name), late});
        previous = now;
    }
}

// Turns the exception thrown when the system cannot create a thread into an Error. The try block
// covers only the start: an exception that leaves body on the new thread would end the process.
Result<std::jthread> start_named_thread(std::function<void()> body) {
    try {
        return std::jthread([body = std::move(body)] {
            // Linux allows at most 15 characters in a thread name, and a longer one would be
            // refused.
            pthread_setname_np(pthread_self(), "perf-jitter");
            body();
        });
    } catch (const std::system_error& e) {
        return Error(e.what());
    }
}

Result<std::unique_ptr<AuditWorkers>> AuditWorkers::start(
    PhaseState& phase, std::chrono::steady_clock::time_point start, uint32_t pid,
    SamplerOptions sampler, std::chrono::milliseconds probe_interval,
    const ProbeStarter& start_probe) {
    std::unique_ptr<AuditWorkers> w(new AuditWorkers(phase));
    // The threads keep this raw pointer. It stays valid when the unique_ptr is handed to the
    // caller, because the object itself does not move.
    AuditWorkers* self = w.get();
    w->sampler_ = std::jthread([self, start, pid, options = std::move(sampler)] {
        run_sampler(self->phase_, self->samples_, start, pid, options);
    });
    auto probe = start_probe(
        [self, probe_interval] { run_jitter_probe(self->phase_, self->ticks_, probe_interval); });
    if (!probe.ok()) {
        // The sampler is already running at this point, so it is stopped and joined before the
        // error is returned.
        w->stop();
        return std::move(probe).error();
    }
    w->probe_ = std::move(*probe);
    return w;
}

// Joins before the members are destroyed, since both threads still append to the lists held here.
AuditWorkers::~AuditWorkers() {
    stop();
}

void AuditWorkers::stop() {
    // The stop phase must be set before joining, because the loops check nothing else and the join
    // would wait forever. Joined threads are no longer joinable, so calling this again, as the
    // destructor does, has no further effect on them.
    phase_.set(std::string(kStopPhase));
    if (sampler_.joinable()) sampler_.join();
    if (probe_.joinable()) probe_.join();
}

}  // namespace vantorel::diagnostics
