/*
 * Checks the readings that make up a presence sample: idle time, whether the program is in front,
 * full screen and battery power. The battery rule reads a folder tree laid out like sysfs, which
 * the tests build in a temporary folder so that the machine's own supplies play no part. The
 * session kind is decided from values passed in as arguments, and the idle and monitor rules are
 * plain functions tried at their limits. Where nothing can be measured, a source reports idle 0,
 * frontmost and not full screen.
 */
#include "platform/presence.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/power_supply.h"
#include "platform/x11_presence.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

// A power-supply tree: supply name → attribute → value (written with a line break, as sysfs
// does).
using Supplies = std::map<std::string, std::map<std::string, std::string>>;

// Builds a new root for each call, so supplies of one case cannot show up in the next. An empty
// map leaves the root without any supply.
bool on_battery(const Supplies& supplies) {
    testing::TempDir root;
    for (const auto& [supply, attributes] : supplies)
        for (const auto& [name, value] : attributes)
            testing::write_file(root / supply / name, value + "\n");
    return on_battery_power(root.path());
}

TEST(PowerSupply, BatteryOnlyWhenASystemBatteryDischargesWithoutExternalPower) {
    const std::map<std::string, std::string> discharging = {
        {"type", "Battery"}, {"scope", "System"}, {"status", "Discharging"}};
    const std::map<std::string, std::string> no_scope = {{"type", "Battery"},
                                                         {"status", "Discharging"}};
    const std::map<std::string, std::string> charging = {{"type", "Battery"},
                                                         {"status", "Charging"}};
    const std::map<std::string, std::string> mains_on = {{"type", "Mains"}, {"online", "1"}};
    const std::map<std::string, std::string> mains_off = {{"type", "Mains"}, {"online", "0"}};
    const std::map<std::string, std::string> usb_on = {{"type", "USB"}, {"online", "1"}};
    const std::map<std::string, std::string> mouse = {
        {"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}};

    EXPECT_TRUE(on_battery({{"BAT0", discharging}, {"AC", mains_off}}));
    // A battery without a scope counts as the system's, and having no mains entry counts as having
    // no external power.
    EXPECT_TRUE(on_battery({{"BAT1", no_scope}}));
    EXPECT_FALSE(on_battery({{"BAT0", charging}, {"AC", mains_on}}));
    EXPECT_FALSE(on_battery({{"BAT0", charging}}));
    EXPECT_FALSE(on_battery({{"BAT0", discharging}, {"AC", mains_on}}));
    // An online USB supply is external power just as mains is, so the discharging status alone
    // does not decide.
    EXPECT_FALSE(on_battery({{"BAT0", discharging}, {"ucsi-source-psy-1", usb_on}}));
    EXPECT_FALSE(on_battery({{"hidpp_battery_0", mouse}, {"AC", mains_on}}));
    // The battery of a device such as a mouse does not count, even when it is the only supply and
    // is discharging.
    EXPECT_FALSE(on_battery({{"hidpp_battery_0", mouse}}));
    EXPECT_FALSE(on_battery({}));
    EXPECT_FALSE(on_battery_power("/nonexistent/power_supply"));
}

TEST(Presence, SessionKindFromTheEnvironment) {
    EXPECT_EQ(display_session("wayland", nullptr, ":0"), DisplaySession::Wayland);
    // A Wayland display name outweighs a session type of "x11".
    EXPECT_EQ(display_session("x11", "wayland-0", ":0"), DisplaySession::Wayland);
    EXPECT_EQ(display_session("x11", nullptr, ":0"), DisplaySession::X11);
    EXPECT_EQ(display_session(nullptr, nullptr, ":1"), DisplaySession::X11);
    // An empty display name counts as none.
    EXPECT_EQ(display_session("tty", nullptr, ""), DisplaySession::None);
    EXPECT_EQ(display_session(nullptr, nullptr, nullptr), DisplaySession::None);
}

TEST(Presence, NeutralSampleIsHereUnlessOnBattery) {
    testing::TempDir root;
    NeutralPresenceSource source(root.path());
    const PresenceSample s = source.sample();
    EXPECT_EQ(s.idle_ms, 0u);
    EXPECT_TRUE(s.frontmost);
    EXPECT_FALSE(s.fullscreen);
    EXPECT_FALSE(s.on_battery);
    EXPECT_EQ(source.name(), "neutral");
    // The files are written after the source was made, so this holds only if each sample reads the
    // folder again.
    testing::write_file(root / "BAT0" / "type", "Battery\n");
    testing::write_file(root / "BAT0" / "status", "Discharging\n");
    EXPECT_TRUE(source.sample().on_battery);
}

TEST(Presence, IdleFiguresAndMonitorCover) {
    EXPECT_EQ(kept_idle_ms(0), 0u);
    EXPECT_EQ(kept_idle_ms(1), 1u);
    // 604,800,000 ms is seven days, the largest figure kept. One millisecond more becomes 0, not
    // the limit.
    EXPECT_EQ(kept_idle_ms(604'800'000), 604'800'000u);
    EXPECT_EQ(kept_idle_ms(604'800'001), 0u);

    const ScreenRect monitor{1920, 0, 1280, 800};  // a primary monitor right of another
    EXPECT_TRUE(covers_monitor({1920, 0, 1280, 800}, monitor));
    // One pixel of slack is allowed at an edge: left 1921 against 1920 and top 1 against 0 pass,
    // while 1922 or a top of 2 fails. A width of 1278 ends at 3198, two short of 3200, and fails
    // too.
    EXPECT_TRUE(covers_monitor({1921, 1, 1279, 799}, monitor));
    EXPECT_TRUE(covers_monitor({0, -20, 3200, 900}, monitor));
    EXPECT_FALSE(covers_monitor({1922, 0, 1280, 800}, monitor));
    EXPECT_FALSE(covers_monitor({1920, 0, 1278, 800}, monitor));
    EXPECT_FALSE(covers_monitor({1920, 2, 1280, 800}, monitor));
}

TEST(Presence, UnreachableDisplayGivesTheNeutralSample) {
    // The hour between attempts keeps a reconnect out of the test's short run.
    X11PresenceSource source({.display = ":4094", .reconnect_interval = std::chrono::hours(1)});
    EXPECT_FALSE(source.connected());
    const PresenceSample s = source.sample();
    EXPECT_EQ(s.idle_ms, 0u);
    EXPECT_TRUE(s.frontmost);
    EXPECT_FALSE(s.fullscreen);
}

}  // namespace
}  // namespace vantorel
