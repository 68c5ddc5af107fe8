// `vantorel-dev sched ...`: the scheduling layer's answers for this machine and a data
// folder: the hardware probe, the performance profile with its feature switches, active
// hours, the app-mode gate, the GPU queries and the resource governor's samples and factors.
#include <time.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/clock.h"
#include "core/file_io.h"
#include "core/settings_keys.h"
#include "db/database.h"
#include "ml/compute_device.h"
#include "platform/presence.h"
#include "sched/active_hours.h"
#include "sched/app_mode.h"
#include "sched/gpu_queries.h"
#include "sched/hardware.h"
#include "sched/performance_profile.h"
#include "sched/resource_governor.h"
#include "tools/vantorel-dev/data_folder.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

// Each action asks the scheduling code a question and prints the answer as JSON. run_sched picks
// the handler from the first word and hands it the remaining arguments; a handler with flags
// removes them from its own copy, then treats what is left as operands or as a usage error. The
// profile and active-hours actions open the database of a data folder, while the others work from
// the machine or the command line alone. Handlers share no state, so the only values carried from
// one step to the next are those inside the governor during a watch.
constexpr const char* kCmdSchedUsage =
    "usage: vantorel-dev sched hardware | profile --data-dir DIR | active-hours --data-dir DIR "
    "[--at HH:MM] PATH... | mode-allows MODE FEATURE... | gpu [--cuda-dir DIR] | governor "
    "(--once | --watch N) [--speed auto|quiet|balanced|fast]";

// A failed read and a setting that was never stored both come back as nullopt, so a caller cannot
// tell them apart; run_profile prints a null source in either case.
std::optional<std::string> setting_or_absent(const Database& db, const char* key) {
    auto v = db.get_setting(key);
    return v.ok() ? *v : std::nullopt;
}

// Null keeps the key in the output, so a reader of the JSON sees the same fields whether or not
// there is a value.
Json optional_text(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

int run_hardware(const std::vector<std::string>& args) {
    if (!args.empty()) return fail("sched hardware takes no arguments");
    print_json(detect_hardware().to_json());
    return 0;
}

int run_profile(std::vector<std::string> args) {
    FlagResult dir = take_flag(args, "--data-dir");
    if (!dir.error.empty()) return fail(dir.error);
    if (!dir.present || !args.empty())
        return fail("usage: vantorel-dev sched profile --data-dir DIR");
    auto db = open_in(dir.value, DataFolderUse::Create);
    if (!db) return fail(db.error().message());
    // The hardware is probed once and the lambda returns that captured result, so the profile, the
    // feature switches and the upgrade decision below all rest on the same recommendation.
    const PerformanceProfile recommended = detect_hardware().recommended_profile;
    auto fixed = [recommended] { return recommended; };
    // These are the stored values, not the profile in effect. auto_tier_decision needs them raw,
    // with absence still visible, whereas effective_profile works out its own answer from the
    // database.
    auto current = setting_or_absent(*db, settings::kPerformanceProfile);
    auto source = setting_or_absent(*db, settings::kPerformanceProfileSource);

    Json j = Json::object();
    j["profile"] = std::string(performance_profile_name(effective_profile(*db, fixed)));
    j["source"] = optional_text(source);
    j["recommended_profile"] = std::string(performance_profile_name(recommended));
    Json features = Json::object();
    for (auto f : {settings::Feature::Rag, settings::Feature::Summaries, settings::Feature::Rename,
                   settings::Feature::Whisper, settings::Feature::Video}) {
        std::string name(feature_name(f));
        features[name] = is_feature_enabled(*db, name, fixed);
    }
    j["features"] = features;
    j["auto_tier_decision"] =
        optional_text(auto_tier_decision(current, source, performance_profile_name(recommended)));
    print_json(j);
    return 0;
}

// "HH:MM" with 0 <= HH < 24 and 0 <= MM < 60.
std::optional<std::pair<int, int>> parse_clock_time(std::string_view text) {
    // Checking the length and the colon first keeps the fixed offsets below in bounds: the hour is
    // characters 0 and 1, the minute 3 and 4.
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    int h = 0, m = 0;
    auto rh = std::from_chars(text.data(), text.data() + 2, h);
    auto rm = std::from_chars(text.data() + 3, text.data() + 5, m);
    // Comparing the end pointers rejects half-read fields: in "1x:30" the hour parse succeeds with
    // 1 but stops one character early. The lower bounds matter too, since from_chars accepts a
    // minus sign and "-5:30" has the right length and colon, giving h = -5.
    if (rh.ec != std::errc() || rh.ptr != text.data() + 2 || rm.ec != std::errc() ||
        rm.ptr != text.data() + 5 || h < 0 || h > 23 || m < 0 || m > 59)
        return std::nullopt;
    return std::make_pair(h, m);
}

// Today at HH:MM local time.
TimePoint today_at(int hour, int minute) {
    // The current time supplies only the date; the hour, minute and second are overwritten before
    // converting back.
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = 0;
    // A negative value makes mktime work out whether daylight saving applies at the requested
    // time. Keeping the flag from localtime_r could shift the result by an hour on a day when the
    // clocks change.
    local.tm_isdst = -1;
    time_t t = ::mktime(&local);
    return TimePoint(std::chrono::seconds(t));
}

int run_active_hours(std::vector<std::string> args) {
    FlagResult dir = take_flag(args, "--data-dir");
    if (!dir.error.empty()) return fail(dir.error);
    FlagResult at = take_flag(args, "--at");
    if (!at.error.empty()) return fail(at.error);
    if (!dir.present)
        return fail("usage: vantorel-dev sched active-hours --data-dir DIR [--at HH:MM] PATH...");
    // One clock serves both now_min and every folder check, so --at moves them together. With --at
    // 22:15 it stands at today's 22:15 local time, which is minute 22 * 60 + 15 = 1335 by the wall
    // clock.
    std::shared_ptr<const Clock> clock = system_clock();
    if (at.present) {
        auto hm = parse_clock_time(at.value);
        if (!hm) return fail("--at needs a time HH:MM, not \"" + at.value + "\"");
        clock = std::make_shared<FakeClock>(today_at(hm->first, hm->second));
    }
    auto db = open_in(dir.value, DataFolderUse::Create);
    if (!db) return fail(db.error().message());
    // Read once and passed to each folder check, so all paths are judged against the same global
    // window that is printed.
    auto global = read_global_active_hours(*db);
    Json j = Json::object();
    j["global"] = Json::object();
    j["global"]["enabled"] = global.enabled;
    j["global"]["start"] = global.start;
    j["global"]["end"] = global.end;
    j["now_min"] = local_minute_of_day(*clock);
    Json folders = Json::array();
    // With no paths the list stays empty and the global window and current minute are still
    // printed.
    for (const auto& path : args) {
        Json f = Json::object();
        f["path"] = path;
        f["allowed"] = is_path_in_active_hours(*db, path, global, *clock);
        folders.push_back(f);
    }
    j["folders"] = folders;
    print_json(j);
    return 0;
}

int run_mode_allows(const std::vector<std::string>& args) {
    if (args.empty()) return fail("usage: vantorel-dev sched mode-allows MODE FEATURE...");
    auto mode = app_mode::parse(args[0]);
    if (!mode) return fail("unknown mode: " + args[0]);
    // The state is built from the mode on the command line, so no data folder is opened and the
    // answer does not depend on a saved mode.
    AppModeState state(*mode);
    Json j = Json::object();
    j["mode"] = std::string(app_mode_name(*mode));
    Json features = Json::object();
    for (size_t i = 1; i < args.size(); ++i) {
        Status allowed = app_mode::require_allows(state, args[i]);
        // A refusal is an answer here, not a failure: its message becomes the feature's value and
        // the exit code stays 0. A feature named twice appears once, because the name is the key.
        features[args[i]] = allowed.ok() ? std::string("ok") : allowed.error().message();
    }
    j["features"] = features;
    print_json(j);
    return 0;
}

int run_gpu(std::vector<std::string> args) {
    FlagResult dir = take_flag(args, "--cuda-dir");
    if (!dir.error.empty()) return fail(dir.error);
    if (!args.empty()) return fail("usage: vantorel-dev sched gpu [--cuda-dir DIR]");
    std::filesystem::path cuda_dir;
    if (dir.present) {
        cuda_dir = dir.value;
    } else {
        // The default folder is looked up only without --cuda-dir, so a failure to find it cannot
        // stop a run that names its own.
        auto base = app_data_base_dir();
        if (!base) return fail(base.error().message());
        cuda_dir = *base;
    }
    Json j = Json::object();
    auto vram = gpu::free_total_vram_mb();
    // The pair is printed as a two-element array in the order the query returns it, or null when
    // the query has no answer.
    j["free_total_vram_mb"] = vram ? Json::array({vram->first, vram->second}) : Json(nullptr);
    j["driver_version"] = optional_text(gpu::driver_version());
    j["cuda_pack_installed"] = gpu::cuda_pack_installed(cuda_dir);
    print_json(j);
    return 0;
}

// The sample, pressure and intensity come from the given pass, but the knobs are asked of the
// governor itself. Call it right after the poll that produced the pass, before another one, so
// that both belong together.
Json governor_pass_json(const resource_governor::ResourceGovernor& governor,
                        const resource_governor::ResourceGovernor::Pass& pass,
                        IndexingSpeed speed) {
    Json j = Json::object();
    j["source"] = std::string(governor.presence().name());
    j["presence"] = {{"idle_ms", pass.sample.idle_ms},
                     {"frontmost", pass.sample.frontmost},
                     {"fullscreen", pass.sample.fullscreen},
                     {"on_battery", pass.sample.on_battery}};
    // Null marks a reading that could not be had, which keeps it distinct from a real 0.
    j["available_mb"] = pass.available_mb ? Json(*pass.available_mb) : Json(nullptr);
    j["total_ram_mb"] = total_ram_mb();
    j["pressure"] = pass.pressure;
    j["intensity"] = pass.intensity;
    j["speed"] = std::string(indexing_speed::name(speed));
    const resource_governor::Knobs k = governor.knobs(speed);
    j["knobs"] = {{"yield", k.yield}, {"pacing", k.pacing}, {"extraction", k.extraction}};
    return j;
}

int run_governor(std::vector<std::string> args) {
    constexpr const char* usage =
        "usage: vantorel-dev sched governor (--once | --watch N) "
        "[--speed auto|quiet|balanced|fast]";
    FlagResult speed_flag = take_flag(args, "--speed");
    if (!speed_flag.error.empty()) return fail(speed_flag.error);
    FlagResult watch = take_flag(args, "--watch");
    if (!watch.error.empty()) return fail(watch.error);
    const bool once = take_switch(args, "--once");
    // Equality rejects two cases at once: both --once and --watch given (true == true), and
    // neither given (false == false).
    if (!args.empty() || once == watch.present) return fail(usage);
    IndexingSpeed speed = IndexingSpeed::Auto;
    if (speed_flag.present) {
        auto parsed = indexing_speed::parse(speed_flag.value);
        if (!parsed)
            return fail("--speed takes auto, quiet, balanced or fast, not \"" + speed_flag.value +
                        "\"");
        speed = *parsed;
    }
    int passes = 1;
    if (watch.present) {
        const std::string& v = watch.value;
        auto r = std::from_chars(v.data(), v.data() + v.size(), passes);
        // Text after the number fails the pointer check ("3x" stops at the x), an overflowing
        // number fails the error check, and zero or negative counts fail the last one.
        if (r.ec != std::errc() || r.ptr != v.data() + v.size() || passes < 1)
            return fail("--watch needs a number of passes, not \"" + v + "\"");
    }
    resource_governor::ResourceGovernor::Deps deps;
    deps.presence = default_presence_source();
    deps.available_mb = resource_governor::system_available_mb;
    // Probed once before the governor is built, so every pass of a watch uses the same GPU answer.
    deps.gpu_usable = ml::metal_probe().ok;
    resource_governor::ResourceGovernor governor(std::move(deps));
    if (once) {
        print_json(governor_pass_json(governor, governor.poll_once(), speed));
        return 0;
    }
    // One compact line per pass, a second apart; the pressure carries over between passes.
    for (int i = 0; i < passes; ++i) {
        // The wait comes before every pass but the first, so `--watch 3` sleeps twice and ends
        // without a trailing pause.
        if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
        std::printf("%s\n",
                    dump_json(governor_pass_json(governor, governor.poll_once(), speed)).c_str());
        // Standard output is normally block buffered when piped, so without the flush a reader
        // would get the passes late and in bulk.
        std::fflush(stdout);
    }
    return 0;
}

int run_sched(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(kCmdSchedUsage);
    // Safe only after the empty check above, since begin() + 1 needs at least one element.
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    const std::string& action = argv[0];
    if (action == "hardware") return run_hardware(args);
    if (action == "profile") return run_profile(std::move(args));
    if (action == "active-hours") return run_active_hours(std::move(args));
    if (action == "mode-allows") return run_mode_allows(args);
    if (action == "gpu") return run_gpu(std::move(args));
    if (action == "governor") return run_governor(std::move(args));
    return fail("unknown sched action \"" + action + "\"\n" + kCmdSchedUsage);
}

// Constructing this namespace-scope object is what registers run_sched; nothing else in the file
// refers to it. The usage text here is separate from kCmdSchedUsage, so a changed action or flag
// has to be edited in both.
const SubcommandRegistrar kCmdSchedRegistrar({
    .name = "sched",
    .usage =
        "sched hardware                 memory, processor, GPU and the recommended profile\n"
        "  sched profile --data-dir DIR  the profile in effect, its features and the upgrade\n"
        "  sched active-hours --data-dir DIR [--at HH:MM] PATH...   may these folders index now\n"
        "  sched mode-allows MODE FEATURE...   what the app mode allows\n"
        "  sched gpu [--cuda-dir DIR]     NVIDIA memory and driver, CUDA pack installed\n"
        "  sched governor (--once | --watch N) [--speed S]   presence, memory pressure and the\n"
        "                                 throttle factors, one pass or N passes a second apart",
    .run = run_sched,
});

}  // namespace
}  // namespace vantorel::dev
