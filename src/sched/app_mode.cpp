/*
 * Holds the rules of the app mode: its names, the atomic toggle, the gate that refuses features,
 * and saving and loading through the settings. Text and bytes that match no mode mostly settle on
 * active, so a damaged setting blocks nothing; `parse` alone reports them as none.
 */
#include "sched/app_mode.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "core/schedule_store.h"
#include "core/settings_keys.h"

namespace vantorel {

std::string_view app_mode_name(AppMode mode) {
    switch (mode) {
        case AppMode::Performance:
            return "performance";
        case AppMode::Gaming:
            return "gaming";
        default:
            return "active";
    }
}

std::string_view app_mode_title(AppMode mode) {
    switch (mode) {
        case AppMode::Performance:
            return "Performance";
        case AppMode::Gaming:
            return "Gaming";
        default:
            return "Active";
    }
}

AppMode app_mode_from_byte(uint8_t value) {
    if (value == 1) return AppMode::Performance;
    if (value == 2) return AppMode::Gaming;
    return AppMode::Active;
}

AppMode toggled_app_mode(AppMode current) {
    return current == AppMode::Active ? AppMode::Performance : AppMode::Active;
}

// A failed exchange reloads `seen`, and `next` is worked out again from it. If two threads both
// see active, one stores performance; the other's exchange fails, it now sees performance and
// stores active. On success `seen` still holds the replaced value, which is returned as the
// previous mode.
std::pair<AppMode, AppMode> AppModeState::toggle() const {
    uint8_t seen = value_->load();
    for (;;) {
        AppMode next = toggled_app_mode(app_mode_from_byte(seen));
        if (value_->compare_exchange_weak(seen, static_cast<uint8_t>(next)))
            return {app_mode_from_byte(seen), next};
    }
}

namespace app_mode {

namespace {

// Features refused outside active mode; the flag says whether performance mode allows it.
struct BlockedFeature {
    std::string_view name;
    bool allowed_in_performance;
};
// A feature missing from this table is allowed in every mode, so a new one that should be blocked
// needs a row here and the array size raised.
constexpr std::array<BlockedFeature, 9> kBlocked = {{
    {"chat", false},
    {"ai_chat", false},
    {"summary", false},
    {"ai_summary", false},
    {"rename", false},
    {"watcher", false},
    {"indexing", false},
    {"search", true},
    {"duplicates", true},
}};

}  // namespace

std::optional<AppMode> parse(std::string_view text) {
    // The cast matters because `std::isspace` is undefined for negative values, which a plain char
    // may hold.
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    std::string t(text);
    // Bytes from 0x80 up pass unchanged, so the locale cannot alter parts of UTF-8 text. " Perf "
    // becomes "perf" and gives performance.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) {
        return static_cast<char>(c < 0x80 ? std::tolower(c) : c);
    });
    if (t == "active") return AppMode::Active;
    if (t == "performance" || t == "perf") return AppMode::Performance;
    if (t == "gaming" || t == "game" || t == "dnd") return AppMode::Gaming;
    return std::nullopt;
}

Status require_allows(const AppModeState& state, std::string_view feature) {
    // Loaded once, so the decision and the mode named in the error agree even if another thread
    // switches meanwhile.
    AppMode mode = state.load();
    if (mode == AppMode::Active) return {};
    auto it = std::find_if(kBlocked.begin(), kBlocked.end(),
                           [&](const BlockedFeature& f) { return f.name == feature; });
    if (it == kBlocked.end()) return {};
    if (mode == AppMode::Performance && it->allowed_in_performance) return {};
    return Error(ErrorCode::unavailable, "mode_blocked:" + std::string(app_mode_name(mode)));
}

void persist(const ScheduleStore& db, AppMode mode) {
    (void)db.set_setting(settings::kAppMode, app_mode_name(mode));
}

AppMode load_persisted(const ScheduleStore& db) {
    auto stored = db.get_setting(settings::kAppMode);
    // Covers both a failed read and a setting that was not stored.
    if (!stored.ok() || !stored->has_value()) return AppMode::Active;
    return parse(**stored).value_or(AppMode::Active);
}

}  // namespace app_mode

}  // namespace vantorel
