// `vantorel-dev sched ...`: the scheduling layer's answers for this machine and a data
// folder: the hardware probe, the performance profile with its feature switches, active
// hours, the app-mode gate and the GPU queries.
#include <time.h>

#include <charconv>
#include <memory>

#include "core/clock.h"
#include "core/file_io.h"
#include "db/database.h"
#include "db/settings_keys.h"
#include "sched/active_hours.h"
#include "sched/app_mode.h"
#include "sched/gpu_queries.h"
#include "sched/hardware.h"
#include "sched/performance_profile.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

constexpr const char* kUsage =
    "usage: vantorel-dev sched hardware | profile --data-dir DIR | active-hours --data-dir DIR "
    "[--at HH:MM] PATH... | mode-allows MODE FEATURE... | gpu [--cuda-dir DIR]";

std::optional<std::string> setting_or_absent(const Database& db, const char* key) {
    auto v = db.get_setting(key);
    return v.ok() ? *v : std::nullopt;
}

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
    auto db = open_in(dir.value);
    if (!db) return fail(db.error().message());
    const PerformanceProfile recommended = detect_hardware().recommended_profile;
    auto fixed = [recommended] { return recommended; };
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
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    int h = 0, m = 0;
    auto rh = std::from_chars(text.data(), text.data() + 2, h);
    auto rm = std::from_chars(text.data() + 3, text.data() + 5, m);
    if (rh.ec != std::errc() || rh.ptr != text.data() + 2 || rm.ec != std::errc() ||
        rm.ptr != text.data() + 5 || h < 0 || h > 23 || m < 0 || m > 59)
        return std::nullopt;
    return std::make_pair(h, m);
}

// Today at HH:MM local time.
TimePoint today_at(int hour, int minute) {
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = 0;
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
    std::shared_ptr<const Clock> clock = system_clock();
    if (at.present) {
        auto hm = parse_clock_time(at.value);
        if (!hm) return fail("--at needs a time HH:MM, not \"" + at.value + "\"");
        clock = std::make_shared<FakeClock>(today_at(hm->first, hm->second));
    }
    auto db = open_in(dir.value);
    if (!db) return fail(db.error().message());
    auto global = read_global_active_hours(*db);
    Json j = Json::object();
    j["global"] = Json::object();
    j["global"]["enabled"] = global.enabled;
    j["global"]["start"] = global.start;
    j["global"]["end"] = global.end;
    j["now_min"] = local_minute_of_day(*clock);
    Json folders = Json::array();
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
    AppModeState state(*mode);
    Json j = Json::object();
    j["mode"] = std::string(app_mode_name(*mode));
    Json features = Json::object();
    for (size_t i = 1; i < args.size(); ++i) {
        Status allowed = app_mode::require_allows(state, args[i]);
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
        auto base = app_data_base_dir();
        if (!base) return fail(base.error().message());
        cuda_dir = *base;
    }
    Json j = Json::object();
    auto vram = gpu::free_total_vram_mb();
    j["free_total_vram_mb"] = vram ? Json::array({vram->first, vram->second}) : Json(nullptr);
    j["driver_version"] = optional_text(gpu::driver_version());
    j["cuda_pack_installed"] = gpu::cuda_pack_installed(cuda_dir);
    print_json(j);
    return 0;
}

int run_sched(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(kUsage);
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    const std::string& action = argv[0];
    if (action == "hardware") return run_hardware(args);
    if (action == "profile") return run_profile(std::move(args));
    if (action == "active-hours") return run_active_hours(std::move(args));
    if (action == "mode-allows") return run_mode_allows(args);
    if (action == "gpu") return run_gpu(std::move(args));
    return fail("unknown sched action \"" + action + "\"\n" + kUsage);
}

const SubcommandRegistrar kRegistrar({
    .name = "sched",
    .usage =
        "sched hardware                 memory, processor, GPU and the recommended profile\n"
        "  sched profile --data-dir DIR  the profile in effect, its features and the upgrade\n"
        "  sched active-hours --data-dir DIR [--at HH:MM] PATH...   may these folders index now\n"
        "  sched mode-allows MODE FEATURE...   what the app mode allows\n"
        "  sched gpu [--cuda-dir DIR]     NVIDIA memory and driver, CUDA pack installed",
    .run = run_sched,
});

}  // namespace
}  // namespace vantorel::dev
