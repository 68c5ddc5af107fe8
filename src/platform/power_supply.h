// Whether the machine runs on battery, from the kernel's power-supply class
// (/sys/class/power_supply/<name>/{type,scope,status,online}). The root folder is a parameter
// so that tests can hand it fixture trees. A free function; any thread.
#pragma once

#include <filesystem>

namespace vantorel {

inline constexpr const char* kPowerSupplyRoot = "/sys/class/power_supply";

// True when a supply of type "Battery" that powers the system (its scope is not "Device",
// which marks the batteries of mice and headsets) reports "Discharging" and no "Mains" or
// "USB" supply reports online 1. A missing or unreadable folder counts as mains power.
bool on_battery_power(const std::filesystem::path& root = kPowerSupplyRoot);

}  // namespace vantorel
