#include "app/app_mode.h"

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

std::optional<AppMode> app_mode_from_name(std::string_view name) {
    if (name == "active") return AppMode::Active;
    if (name == "performance") return AppMode::Performance;
    if (name == "gaming") return AppMode::Gaming;
    return std::nullopt;
}

AppMode app_mode_from_byte(uint8_t value) {
    if (value == 1) return AppMode::Performance;
    if (value == 2) return AppMode::Gaming;
    return AppMode::Active;
}

AppMode toggled_app_mode(AppMode current) {
    return current == AppMode::Active ? AppMode::Performance : AppMode::Active;
}

std::pair<AppMode, AppMode> AppModeState::toggle() const {
    uint8_t seen = value_->load();
    for (;;) {
        AppMode next = toggled_app_mode(app_mode_from_byte(seen));
        if (value_->compare_exchange_weak(seen, static_cast<uint8_t>(next)))
            return {app_mode_from_byte(seen), next};
    }
}

}  // namespace vantorel
