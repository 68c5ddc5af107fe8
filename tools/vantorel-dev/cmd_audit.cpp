// `vantorel-dev audit args ARG...`: what a launch with these arguments would audit, as
// {"audit", "folder", "out"}. `vantorel-dev audit sample --seconds N`: the audit's sampler and
// jitter probe beside a fixed multi-threaded CPU workload, as {"samples", "jitter_p99_ms",
// "overhead_ratio"} (the workload's time with both workers over its time without them).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "core/utf8.h"
#include "diagnostics/perf_audit.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

using AuditClock = std::chrono::steady_clock;

Json optional_path(const std::optional<std::filesystem::path>& p) {
    if (!p) return nullptr;
    return utf8_lossy(p->native());
}

int run_args(const std::vector<std::string>& args) {
    auto parsed = diagnostics::read_perf_audit_args(args);
    Json out = Json::object();
    out["audit"] = parsed.has_value();
    out["folder"] = parsed ? optional_path(parsed->folder) : Json(nullptr);
    out["out"] = parsed ? optional_path(parsed->out) : Json(nullptr);
    print_json(out);
    return 0;
}

// `rounds` of arithmetic on every core; returns the wall time it took.
std::chrono::duration<double> cpu_workload(uint64_t rounds) {
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::atomic<uint64_t> sink{0};
    const auto started = AuditClock::now();
    {
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([rounds, t, &sink] {
                uint64_t x = 0x9e3779b97f4a7c15ull + t;
                for (uint64_t i = 0; i < rounds; ++i) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                }
                sink += x;
            });
    }
    return AuditClock::now() - started;
}

int run_sample(std::vector<std::string> args) {
    FlagResult seconds_arg = take_flag(args, "--seconds");
    if (!seconds_arg.error.empty()) return fail(seconds_arg.error);
    if (!args.empty()) return fail("usage: vantorel-dev audit sample [--seconds N]");
    auto seconds = seconds_flag(seconds_arg, "--seconds");
    if (!seconds.ok()) return fail(seconds.error().message());
    const double total = seconds->value_or(4.0);
    if (total <= 0) return fail("--seconds takes a positive number");

    // Rounds that take about half the time: one run without the workers, one beside them.
    uint64_t rounds = 1u << 20;
    double took = cpu_workload(rounds).count();
    while (took < 0.2) {
        rounds *= 2;
        took = cpu_workload(rounds).count();
    }
    rounds = std::max<uint64_t>(
        1, static_cast<uint64_t>(static_cast<double>(rounds) * (total / 2.0) / took));

    diagnostics::PhaseState phase("sample");
    std::vector<diagnostics::Sample> samples;
    std::vector<diagnostics::JitterTick> ticks;
    double without = 0, with = 0;
    {
        without += cpu_workload(rounds).count();
        phase.set("sample");
        auto workers = diagnostics::AuditWorkers::start(phase, AuditClock::now(),
                                                        static_cast<uint32_t>(::getpid()), {});
        if (!workers.ok()) return fail("spawn jitter probe: " + workers.error().message());
        with += cpu_workload(rounds).count();
        (*workers)->stop();
        for (auto& s : (*workers)->samples()) samples.push_back(std::move(s));
        for (auto& t : (*workers)->ticks()) ticks.push_back(std::move(t));
    }

    Json list = Json::array();
    for (const auto& s : samples)
        list.push_back(Json{{"t_ms", s.t_ms},
                            {"phase", s.phase},
                            {"rss_mb", s.rss_mb},
                            {"vram_mb", s.vram_mb},
                            {"vram_total_mb", s.vram_total_mb},
                            {"gpu_util_pct", s.gpu_util_pct},
                            {"cpu_pct", std::round(s.cpu_pct * 100.0) / 100.0}});
    std::vector<uint64_t> late;
    for (const auto& t : ticks) late.push_back(t.lateness_us);
    std::sort(late.begin(), late.end());
    Json out = Json::object();
    out["samples"] = list;
    out["jitter_p99_ms"] =
        late.empty() ? Json(nullptr)
                     : Json(static_cast<double>(late[static_cast<size_t>(
                                std::round(static_cast<double>(late.size() - 1) * 0.99))]) /
                            1000.0);
    out["overhead_ratio"] = with / without;
    print_json(out);
    return 0;
}

int run_audit(const std::vector<std::string>& argv) {
    const char* usage =
        "usage: vantorel-dev audit args ARG...\n"
        "       vantorel-dev audit sample [--seconds N]";
    if (argv.empty()) return fail(usage);
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    if (argv[0] == "args") return run_args(rest);
    if (argv[0] == "sample") return run_sample(std::move(rest));
    return fail(usage);
}

const SubcommandRegistrar audit_registrar(
    {"audit",
     "audit args ARG...       what a launch with these arguments audits: {\"audit\", \"folder\", "
     "\"out\"}\n"
     "audit sample [--seconds N]\n"
     "                               sampler and jitter probe beside a CPU workload: "
     "{\"samples\", \"jitter_p99_ms\", \"overhead_ratio\"}",
     run_audit});

}  // namespace
}  // namespace vantorel::dev
