/*
 * Turns the audit's samples and jitter ticks into two CSV texts and one Markdown report. The CSVs
 * list each record in the order given, while the report groups records by phase name and reduces
 * each group to percentiles, or to medians and peaks. Its tables follow the order of
 * audit_phase_names(), so a phase outside that list appears only in the CSVs and the totals. The
 * transition tables reuse the per-phase rows, which have to be computed first. Nothing here writes
 * a file; the paths are only composed.
 */
#include "diagnostics/audit_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

#include "diagnostics/perf_audit.h"

namespace vantorel::diagnostics {

namespace {

// The jitter columns of one phase, in microseconds.
struct JitterRow {
    // Lateness is collected in whole microseconds and turned into milliseconds only when printed.
    uint64_t p50 = 0, p95 = 0, p99 = 0, max = 0;
    size_t ticks = 0;
};

// Picks the nearest existing value and does not interpolate. With 100 values and p = 0.95 the
// position is 99 * 0.95 = 94.05, rounded to index 94; with 5 values it is 3.8, rounded to 4, the
// maximum. The input must be sorted and not empty, since size() - 1 would wrap around.
uint64_t percentile(const std::vector<uint64_t>& sorted, double p) {
    const double at = std::round(static_cast<double>(sorted.size() - 1) * p);
    return sorted[static_cast<size_t>(at)];
}

// The medians (upper middle) and peaks of one phase's samples; zeros without samples.
struct ResourceRow {
    // Whole seconds between the first and last sample, not the time the phase was meant to last.
    uint64_t duration_s = 0;
    uint64_t rss_med = 0, rss_peak = 0;
    uint64_t vram_med = 0, vram_peak = 0;
    uint64_t gpu_med = 0, gpu_peak = 0;
    float cpu_med = 0, cpu_peak = 0;
};

// Takes its values by copy because it sorts them. For 1, 2, 3, 4 the median is the element at
// index 2, which is 3, and the peak is 4.
template <class T>
std::pair<T, T> median_and_peak(std::vector<T> values) {
    if (values.empty()) return {T{}, T{}};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.back()};
}

ResourceRow resource_row(const std::vector<const Sample*>& samples) {
    ResourceRow row;
    if (samples.empty()) return row;
    // Samples must be in time order, as the subtraction is unsigned. The division drops the
    // fraction, so 1999 ms gives 1 and a single sample gives 0. A phase that was entered twice
    // also counts the time in between.
    row.duration_s = (samples.back()->t_ms - samples.front()->t_ms) / 1000;
    std::vector<uint64_t> rss, vram, gpu;
    std::vector<float> cpu;
    for (const Sample* s : samples) {
        rss.push_back(s->rss_mb);
        vram.push_back(s->vram_total_mb);
        gpu.push_back(s->gpu_util_pct);
        cpu.push_back(s->cpu_pct);
    }
    std::tie(row.rss_med, row.rss_peak) = median_and_peak(rss);
    std::tie(row.vram_med, row.vram_peak) = median_and_peak(vram);
    std::tie(row.gpu_med, row.gpu_peak) = median_and_peak(gpu);
    std::tie(row.cpu_med, row.cpu_peak) = median_and_peak(cpu);
    return row;
}

std::string transition_row(const char* label, uint64_t before, uint64_t after) {
    // Both sides become signed before subtracting, because a drop in memory is the expected case
    // and would wrap in unsigned arithmetic.
    const int64_t delta = static_cast<int64_t>(after) - static_cast<int64_t>(before);
    // From 1000 to 400 the delta is -600 and the change -60.0 %. A zero before value, as from a
    // phase without samples, gives 0 % instead of a division by zero.
    const double pct =
        before == 0 ? 0.0 : static_cast<double>(delta) / static_cast<double>(before) * 100.0;
    return fmt::format("| {} | {} | {} | {:+} | {:+.1f} % |\n", label, before, after, delta, pct);
}

// Shared by the VRAM and RSS tables; its column titles must agree with the peak and median passed
// to transition_row().
constexpr const char* kTransitionHeader =
    "| Transition | Before (peak MB) | After (med MB) | \u0394 MB | \u0394 % |\n"
    "|---|---:|---:|---:|---:|\n";

// The before and after names are looked up among the report's phase rows. A name that is not there
// would not fail but print as zeros, so they must match audit_phase_names() exactly.
struct Transition {
    const char* label;
    const char* before;
    const char* after;
};
constexpr Transition kTransitions[] = {
    {"Active \u2192 Performance", "active-idle-after-chat", "performance-idle"},
    {"Performance \u2192 Gaming", "performance-idle", "gaming-idle"},
    {"Active \u2192 Gaming (full)", "active-idle-after-chat", "gaming-idle"},
};

}  // namespace

std::string local_time_text(std::chrono::system_clock::time_point t, const char* format) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    // The _r form fills the caller's own struct, whereas plain localtime shares one result between
    // threads.
    localtime_r(&secs, &local);
    char buf[64];
    // strftime returns 0 when the result and its terminating NUL do not fit into 64 bytes, and the
    // text is then empty.
    const size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

std::string samples_csv(const std::vector<Sample>& samples) {
    // The header and the format below must keep the same column order. Phase names are written
    // without quoting, so they must not hold commas or line breaks.
    std::string out = "t_ms,phase,rss_mb,vram_mb,vram_total_mb,gpu_util_pct,cpu_pct\n";
    for (const Sample& s : samples)
        out += fmt::format("{},{},{},{},{},{},{:.2f}\n", s.t_ms, s.phase, s.rss_mb, s.vram_mb,
                           s.vram_total_mb, s.gpu_util_pct, s.cpu_pct);
    return out;
}

std::string jitter_csv(const std::vector<JitterTick>& ticks) {
    std::string out = "phase,lateness_us\n";
    for (const JitterTick& t : ticks) out += fmt::format("{},{}\n", t.phase, t.lateness_us);
    return out;
}

std::string audit_markdown(const std::vector<Sample>& samples, const std::vector<JitterTick>& ticks,
                           std::chrono::system_clock::time_point generated) {
    std::map<std::string, std::vector<uint64_t>> late;
    for (const JitterTick& t : ticks) late[t.phase].push_back(t.lateness_us);
    // Holds pointers into samples, which stay valid because the vector is not changed while the
    // report is built.
    std::map<std::string, std::vector<const Sample*>> by_phase;
    for (const Sample& s : samples) by_phase[s.phase].push_back(&s);
    std::map<std::string, ResourceRow> rows;
    for (const std::string& phase : audit_phase_names())
        rows[phase] = resource_row(by_phase[phase]);

    const auto unix_secs =
        std::chrono::duration_cast<std::chrono::seconds>(generated.time_since_epoch()).count();
    std::string md;
    md += "# Vantorel \u2014 Performance Audit Report\n\n";
    // A time before 1970 is shown as 0 in the Unix field.
    md +=
        fmt::format("Generated: {} (unix {})\n\n", local_time_text(generated, "%Y-%m-%d %H:%M:%S"),
                    unix_secs < 0 ? 0 : unix_secs);
    md += fmt::format("Resource samples: {} \u00b7 Jitter ticks: {}\n\n", samples.size(),
                      ticks.size());
    md += "## Scheduler jitter \u2014 desktop-lag proxy\n\n";
    md +=
        "A plain OS thread intends to wake every 16 ms; the columns are how LATE it woke (ms). "
        "High p95/p99 means the scheduler is saturated and a NORMAL-priority thread \u2014 the "
        "OS compositor, another app \u2014 gets starved. That is what the user experiences as "
        "*\"the whole PC slows down\"* (issue R3). **The `*-while-indexing` rows are the ones "
        "that matter for the governor.**\n\n";
    md +=
        "Caveats: (1) this measures Vantorel's OWN scheduling \u2014 directionally right, but a "
        "separate probe process is the rigorous version. (2) Windows' ~15.6 ms timer "
        "granularity is the noise floor, so read phases RELATIVELY (compare `indexing` vs "
        "`active-idle-baseline`), not against zero.\n\n";
    md += "| Phase | p50 (ms) | p95 (ms) | p99 (ms) | max (ms) | ticks |\n";
    md += "|---|---:|---:|---:|---:|---:|\n";
    for (const std::string& phase : audit_phase_names()) {
        auto it = late.find(phase);
        // Phases without ticks are left out here, which also keeps percentile() from getting an
        // empty vector; the resource table below prints them as zeros.
        if (it == late.end() || it->second.empty()) continue;
        std::vector<uint64_t>& v = it->second;
        // Sorting in place is fine because the groups are copies, and it makes v.back() the
        // maximum.
        std::sort(v.begin(), v.end());
        // A lateness of 2300 us prints as 2.3.
        const auto ms = [](uint64_t us) { return static_cast<double>(us) / 1000.0; };
        md += fmt::format("| {} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {} |\n", phase,
                          ms(percentile(v, 0.50)), ms(percentile(v, 0.95)), ms(percentile(v, 0.99)),
                          ms(v.back()), v.size());
    }
    md += "\n## Per-phase resource use\n\n";
    md +=
        "**RSS** + **CPU%** via `/proc/self/statm` and `/proc/self/stat` (this process only). "
        "**VRAM total** + **GPU util** via `nvidia-smi --query-gpu` \u2014 GPU-wide numbers "
        "(Vantorel is the only heavy GPU workload during the audit, so they're a fair proxy). "
        "The per-process VRAM column reads `--query-compute-apps` and is usually 0 on GeForce "
        "(Nvidia restricts per-process telemetry to Quadro/Tesla).\n\n";
    md +=
        "| Phase | dur (s) | RSS med | RSS peak | VRAM-tot med | VRAM-tot peak | GPU% med | GPU% "
        "peak | CPU% med | CPU% peak |\n";
    md += "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const std::string& phase : audit_phase_names()) {
        const ResourceRow& r = rows[phase];
        md += fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {:.1f} | {:.1f} |\n", phase,
                          r.duration_s, r.rss_med, r.rss_peak, r.vram_med, r.vram_peak, r.gpu_med,
                          r.gpu_peak, r.cpu_med, r.cpu_peak);
    }
    md += "\n## Mode-transition deltas (VRAM-total)\n\n";
    md +=
        "\u0394 < 0 means VRAM dropped (good). These are the headline numbers proving each mode "
        "actually frees GPU memory.\n\n";
    md += kTransitionHeader;
    // Compares the peak before the change with the median after it, so a short spike while memory
    // is being released does not hide the level the new mode settles at.
    for (const Transition& t : kTransitions)
        md += transition_row(t.label, rows[t.before].vram_peak, rows[t.after].vram_med);
    md += "\n## Mode-transition deltas (RSS)\n\n";
    md += kTransitionHeader;
    for (const Transition& t : kTransitions)
        md += transition_row(t.label, rows[t.before].rss_peak, rows[t.after].rss_med);
    md += "\n## Notes\n\n";
    md +=
        "- **Governor baseline**: capture this report on `feat/v1.1.0-good-citizen` BEFORE the "
        "resource governor lands. R1/R2 don't touch the resource-intensity knobs (batch size, "
        "thread count/priority, throttle), so this is a valid pre-governor baseline even though "
        "it's not literally the v1.0.7 tag.\n";
    md +=
        "- The `search-while-indexing` / `chat-while-indexing` jitter + CPU/GPU rows are the "
        "target the governor must move. Compare them against the post-governor run.\n";
    md +=
        "- VRAM-total is the WHOLE GPU; subtract the boot baseline to isolate Vantorel's "
        "footprint.\n";
    md +=
        "- VRAM-proc is per-process; `[N/A]` from nvidia-smi on consumer GeForce \u2192 reported "
        "as 0.\n";
    md +=
        "- This build has no GPU memory pool: its models run on the CPU, so an unload leaves "
        "nothing of Vantorel's in VRAM (see `app-mode.md`).\n";
    md +=
        "- `transition-*` rows capture the cascade in progress; clean numbers are in the "
        "`*-idle` rows on either side.\n";
    md +=
        "- Check the console log for `[tag] indexing active=\u2026` lines \u2014 they confirm "
        "whether the concurrency phases actually overlapped a running pipeline.\n";
    return md;
}

AuditReportPaths audit_report_paths(const std::filesystem::path& folder,
                                    std::chrono::system_clock::time_point stamp) {
    // One base name is built once, so the three files carry the same stamp and sort together. The
    // stamp is exact to the second: two calls within the same second and folder give the same
    // paths.
    const std::string base = "perf_audit_" + local_time_text(stamp, "%Y%m%d_%H%M%S");
    return {folder / (base + ".csv"), folder / (base + "_jitter.csv"), folder / (base + ".md")};
}

}  // namespace vantorel::diagnostics
