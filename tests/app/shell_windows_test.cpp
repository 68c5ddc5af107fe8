// The overlay, the hot keys, the tray, the second-launch hand-over and the window commands,
// over a fake window host.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/command_dispatcher.h"
#include "app/command_table.h"
#include "app/hotkey_controller.h"
#include "app/instance_handoff.h"
#include "app/overlay_controller.h"
#include "app/tray_controller.h"
#include "fakes/fake_window_host.h"
#include "security/database_key.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using testing::FakeWindowHost;
using testing::monitor;

// Drives the shell controllers directly and checks the exact window operations, events, log lines
// and stored state they leave behind. A test builds an AppState, a FakeWindowHost that records
// operations as strings and usually a RecordingEventSink, then calls a controller, the
// second-launch handler or the command dispatcher and compares the record. HotkeyFixture extends
// OverlayFixture, so a key press runs through the gate and the mode to the same overlay whose
// operations are recorded. Records pile up, hence clear_ops between steps. Where work goes to a
// real worker or a queue, the test waits for it or drains it before looking.
bool contains(const std::vector<std::string>& ops, const std::string& op) {
    return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// The overlay shares its state, window host and event sink with the test, so a test can set the
// monitor choice or read the operations while the controller holds the same objects. The overlay
// member comes last because its initialiser reads the three pointers above it, and members are
// initialised in declaration order.
struct OverlayFixture {
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<FakeWindowHost> windows = std::make_shared<FakeWindowHost>();
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    std::shared_ptr<OverlayController> overlay =
        std::make_shared<OverlayController>(state, windows, events);
};

TEST(OverlayTest, ToggleShowsOnTheChosenMonitorThenHides) {
    OverlayFixture f;
    // The second monitor sits to the right and 200 pixels higher, so its origin has a negative y.
    // Choosing "1" (counted from zero) while entry 0 is current shows that the setting wins over
    // the current monitor and that the negative origin reaches the move unchanged.
    f.windows->monitor_list = {monitor(0, 0, 1920, 1080), monitor(1920, -200, 2560, 1440)};
    f.windows->current = f.windows->monitor_list[0];
    f.state->overlay_monitor.set("1");
    f.overlay->toggle(false);
    // The order is part of the check: size and move come before show, so the window is already in
    // place when it is mapped, and focus comes last. The eval line carries the tint of the Dim
    // backdrop into the page as a style variable.
    std::vector<std::string> shown = {
        "search: size 2560x1440",
        "search: move 1920,-200",
        "search: show",
        "search: accept_cursor",
        "search: backdrop dim",
        "search: eval "
        "document.documentElement.style.setProperty('--overlay-scrim','rgba(0,0,0,0.40)')",
        "search: float",
        "search: focus"};
    EXPECT_EQ(f.windows->ops(), shown);
    ASSERT_EQ(f.events->named("overlay-shown").size(), 1u);
    EXPECT_EQ(f.events->named("overlay-shown")[0].target, "search");
    EXPECT_TRUE(f.overlay->active());

    // Hidden, it is parked: out of the window manager's hands, off screen, with no input.
    f.windows->clear_ops();
    f.overlay->toggle(false);
    EXPECT_EQ(f.windows->ops(), (std::vector<std::string>{"search: ignore_cursor", "search: hide",
                                                          "search: show_unmanaged -32000,-32000"}));
    EXPECT_FALSE(f.overlay->active());
    EXPECT_FALSE(f.windows->visible("search"));
    EXPECT_EQ(f.events->named("overlay-shown").size(), 1u);  // no event on hide
    // Shown again, the parked window is taken down first and mapped as an ordinary one.
    f.windows->clear_ops();
    f.overlay->toggle(false);
    const auto again = f.windows->ops();
    // An ASSERT rather than an EXPECT, because the next check forms an iterator four entries in,
    // which would be out of range on a shorter record.
    ASSERT_GE(again.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(again.begin(), again.begin() + 4),
              (std::vector<std::string>{"search: hide", "search: size 2560x1440",
                                        "search: move 1920,-200", "search: show"}));
    EXPECT_TRUE(f.windows->visible("search"));
    EXPECT_EQ(f.events->named("overlay-shown").size(), 2u);
}

TEST(OverlayTest, MonitorChoiceFallsBackToTheCurrentThenThePrimary) {
    struct Case {
        const char* choice;
        const char* expected_size;
    };
    // The choice is trimmed, auto is matched without regard to case, and a leading plus is
    // accepted: " 1 " and "+1" both pick the 300x200 entry. Text that is no whole index within the
    // list, such as "5", "-1", "1.5" or a lone "+", falls back to the current monitor, just as
    // auto and the empty text do.
    const Case cases[] = {{"", "search: size 1000x700"},       {"AUTO", "search: size 1000x700"},
                          {" auto ", "search: size 1000x700"}, {"1", "search: size 300x200"},
                          {"+1", "search: size 300x200"},      {" 1 ", "search: size 300x200"},
                          {"0", "search: size 100x100"},       {"5", "search: size 1000x700"},
                          {"-1", "search: size 1000x700"},     {"1.5", "search: size 1000x700"},
                          {"second", "search: size 1000x700"}, {"+", "search: size 1000x700"}};
    for (const auto& c : cases) {
        OverlayFixture f;
        f.windows->monitor_list = {monitor(0, 0, 100, 100), monitor(100, 0, 300, 200)};
        // The current monitor gets a size that matches no list entry, so the first operation alone
        // tells which source was used: 100x100 or 300x200 for an index, 1000x700 for the fallback.
        f.windows->current = monitor(0, 0, 1000, 700);
        f.state->overlay_monitor.set(c.choice);
        f.overlay->toggle(true);
        EXPECT_EQ(f.windows->ops().at(0), c.expected_size) << "'" << c.choice << "'";
    }
    // No current monitor: the primary; nothing known: size and position stay.
    OverlayFixture f;
    f.windows->primary = monitor(0, 0, 640, 480);
    f.overlay->toggle(true);
    EXPECT_EQ(f.windows->ops().at(0), "search: size 640x480");
    OverlayFixture none;
    none.overlay->toggle(true);
    EXPECT_EQ(none.windows->ops().at(0), "search: show");
}

TEST(OverlayTest, BackdropFollowsTheExactVariable) {
    // The comparison is case-sensitive, and an unset variable or a near miss such as "Glass" gives
    // Dim. Off has a null tint, so the pointer must be tested before it is used as text.
    EXPECT_EQ(backdrop_from_env(nullptr).backdrop, Backdrop::Dim);
    EXPECT_EQ(backdrop_from_env("DIM").backdrop, Backdrop::Dim);
    EXPECT_EQ(backdrop_from_env("Glass").backdrop, Backdrop::Dim);
    EXPECT_EQ(backdrop_from_env("glass").backdrop, Backdrop::Glass);
    EXPECT_STREQ(backdrop_from_env("glass").tint, "rgba(0,0,0,0.10)");
    EXPECT_EQ(backdrop_from_env("off").backdrop, Backdrop::Off);
    EXPECT_EQ(backdrop_from_env("off").tint, nullptr);
}

TEST(OverlayTest, ForcedShowRepeatsAndDismissNeverShows) {
    OverlayFixture f;
    f.overlay->request(OverlayController::Request::Hide);  // hidden: a dismiss does nothing
    EXPECT_TRUE(f.windows->ops().empty());
    // toggle(true) forces a show, so the second call does not hide as a plain toggle would. It
    // sends overlay-shown again, which makes two events for two calls.
    f.overlay->toggle(true);
    f.overlay->toggle(true);
    EXPECT_EQ(f.events->named("overlay-shown").size(), 2u);
    EXPECT_TRUE(f.windows->visible("search"));
    // Hiding is idempotent: the second request finds the overlay hidden and neither shows it nor
    // adds an event.
    f.overlay->request(OverlayController::Request::Hide);
    f.overlay->request(OverlayController::Request::Hide);
    EXPECT_FALSE(f.windows->visible("search"));
    EXPECT_EQ(f.events->named("overlay-shown").size(), 2u);
}

TEST(OverlayTest, HidingCancelsTheSummaryInFlightAndDropsTheChatHold) {
    OverlayFixture f;
    // Both optionals need a value before the arrows below dereference them. They are checked
    // separately because hiding treats them differently: a summary run is cancelled, while the
    // chat just loses its hold.
    f.state->chat_llm.emplace("/nonexistent", true, "balanced");
    f.state->summary_llm.emplace("/nonexistent", true, "balanced");
    f.overlay->toggle(true);
    auto admitted = f.state->summary_llm->admit_summary(7);
    // get_if points into the variant, so admitted has to stay alive for as long as run is used. A
    // null pointer means admit_summary returned another alternative, and the ASSERT then stops the
    // test before the dereference.
    auto* run = std::get_if<llm::SummaryRun>(&admitted);
    ASSERT_NE(run, nullptr);
    f.state->chat_llm->set_hold(true);
    f.overlay->toggle(true);  // a second show leaves both alone
    EXPECT_FALSE(run->cancel().is_cancelled());
    EXPECT_TRUE(f.state->chat_llm->is_held());
    f.overlay->request(OverlayController::Request::Hide);
    EXPECT_TRUE(run->cancel().is_cancelled());
    EXPECT_FALSE(f.state->chat_llm->is_held());
}

// The warm-up parks the overlay out of the window manager's hands (a manager pulls an
// ordinary window placed off screen back into view) and leaves it there; a real show takes it
// down first and maps the overlay as an ordinary window. A second warm-up changes nothing.
TEST(OverlayTest, PreWarmParksTheOverlayUntilTheFirstShow) {
    OverlayFixture f;
    f.windows->primary = monitor(0, 0, 1280, 800);
    // The warm-up adds 32 to each side of the primary monitor, so 1280x800 becomes 1312x832. The
    // first real show therefore has to size the window again, to exactly 1280x800.
    f.overlay->pre_warm();
    EXPECT_EQ(f.windows->ops(),
              (std::vector<std::string>{"search: size 1312x832", "search: ignore_cursor",
                                        "search: show_unmanaged -32000,-32000"}));
    EXPECT_TRUE(f.events->events().empty());
    EXPECT_FALSE(f.windows->visible("search"));
    f.windows->clear_ops();
    f.overlay->pre_warm();
    EXPECT_TRUE(f.windows->ops().empty());
    // Parked counts as hidden although the window is mapped off screen, so a plain toggle shows
    // the overlay here instead of hiding it.
    f.overlay->toggle(false);
    const auto ops = f.windows->ops();
    ASSERT_GE(ops.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 4),
              (std::vector<std::string>{"search: hide", "search: size 1280x800", "search: move 0,0",
                                        "search: show"}));
    EXPECT_TRUE(f.windows->visible("search"));
    f.windows->clear_ops();
    f.overlay->pre_warm();  // shown: no warm-up
    EXPECT_TRUE(f.windows->ops().empty());
}

// Refuses a combination listed in held_by_others and accepts any other. An attempt is recorded
// before the refusal, so attempts tells what was asked for and in which order, while registered
// holds the successes. The comparison is on the accelerator text, so entries must be spelled like
// "<Control>j", not "Ctrl+J".
class FakeHotkeyService final : public HotkeyService {
  public:
    std::vector<std::string> held_by_others;
    std::vector<std::string> attempts;
    std::vector<std::string> registered;
    Status register_hotkey(const Hotkey& hk) override {
        std::string a = hk.accelerator();
        attempts.push_back(a);
        if (std::find(held_by_others.begin(), held_by_others.end(), a) != held_by_others.end())
            return Error("held");
        registered.push_back(a);
        return {};
    }
    // Does nothing, so registered never shrinks and must not be read as the set of combinations
    // held at the moment.
    void unregister_hotkey(const Hotkey&) override {}
};

// Members are destroyed in reverse order, so the controller goes before the gate and the service
// it was given by raw pointer, and modes is released before the vector its callback writes to.
// That callback captures this, so a fixture must not be copied or moved once make has run.
struct HotkeyFixture : OverlayFixture {
    HotkeyGate gate;
    FakeHotkeyService service;
    std::vector<std::pair<AppMode, AppMode>> cascades;  // written on the switcher's worker
    std::shared_ptr<ModeSwitcher> modes;
    std::unique_ptr<HotkeyController> controller;

    // Builds the controller and registers the keys at once, so a test has to fill held_by_others
    // before the call; a later change would not affect the start-up registration.
    void make(const std::string& primary = "Alt+Space", const std::string& backup = "",
              const std::string& toggle = "Alt+Shift+Space") {
        HotkeyController::Deps d;
        d.state = state;
        d.events = events;
        d.overlay = overlay;
        d.gate = &gate;
        d.service = &service;
        // Running the job inline makes the effect of on_pressed visible as soon as it returns.
        // With a real queue, the overlay checks right after a press would look too early.
        d.run_in_order = [](std::function<void()> job) { job(); };
        modes = std::make_shared<ModeSwitcher>(
            state->app_mode, nullptr,
            [this](AppMode a, AppMode b) { cascades.emplace_back(a, b); });
        d.modes = modes;
        controller = std::make_unique<HotkeyController>(d);
        controller->register_at_startup(primary, backup, toggle);
    }
    std::vector<Json> payloads(const std::string& name) {
        std::vector<Json> out;
        for (const auto& e : events->named(name)) out.push_back(e.payload);
        return out;
    }
};

TEST(HotkeysTest, RegistrationUsesTheDefaultsBackupAndFallback) {
    struct Case {
        const char* primary;
        const char* backup;
        std::vector<std::string> held;
        std::vector<std::string> expected_search;
    };
    // Combinations are compared after parsing, so "alt + space" as the backup of Alt+Space gives
    // one entry, not two. An empty primary and one without a main key, such as Alt+Shift, give the
    // default Alt+Space. A backup that registers is enough: with Alt+Space refused and Ctrl+K
    // accepted, no fallback is added. Ctrl+J refused without a backup leads to Alt+Space.
    const Case cases[] = {
        {"Alt+Space", "", {}, {"<Alt>space"}},
        {"Alt+Space", "alt + space", {}, {"<Alt>space"}},
        {"Alt+Space", "Ctrl+K", {}, {"<Alt>space", "<Control>k"}},
        {"Alt+Space", "Ctrl+K", {"<Alt>space"}, {"<Control>k"}},
        {"", "", {}, {"<Alt>space"}},
        {"Alt+Shift", "", {}, {"<Alt>space"}},
        {"Ctrl+J", "", {"<Control>j"}, {"<Alt>space"}},
    };
    for (const auto& c : cases) {
        HotkeyFixture f;
        f.service.held_by_others = c.held;
        f.make(c.primary, c.backup);
        std::vector<std::string> search;
        for (const auto& hk : f.state->search_hotkeys.get()) search.push_back(hk.accelerator());
        EXPECT_EQ(search, c.expected_search) << c.primary << " / " << c.backup;
        // The mode toggle is registered in each case, whatever became of the search keys.
        EXPECT_EQ(f.state->mode_toggle_hotkey.get()->accelerator(), "<Alt><Shift>space");
    }
}

// A desktop that holds Alt+Space (its window menu or launcher) leaves the user a search key:
// the fallbacks are tried in order, a combination already refused is not asked for again,
// the first that registers is kept, and the stored setting is left as it is.
TEST(HotkeysTest, TheFallbacksAreTriedInOrderUntilOneRegisters) {
    struct Case {
        const char* primary;
        const char* backup;
        std::vector<std::string> held;
        std::vector<std::string> attempts;  // search keys, in the order asked for
        std::optional<std::string> label;
    };
    // The fallbacks run Alt+Space, Ctrl+Alt+Space, Alt+Win+Space. In the third case Ctrl+J and the
    // backup Ctrl+Alt+Space are refused first; then Alt+Space is tried and refused, Ctrl+Alt+Space
    // is skipped as already asked for, and Alt+Win+Space registers. In the last case all three are
    // held, so the list stays empty and the label is nullopt. The accelerator text spells the Win
    // key <Super>.
    const Case cases[] = {
        {"Alt+Space", "", {"<Alt>space"}, {"<Alt>space", "<Control><Alt>space"}, "Ctrl+Alt+Space"},
        {"Alt+Space",
         "",
         {"<Alt>space", "<Control><Alt>space"},
         {"<Alt>space", "<Control><Alt>space", "<Alt><Super>space"},
         "Alt+Win+Space"},
        {"Ctrl+J",
         "Ctrl+Alt+Space",
         {"<Control>j", "<Alt>space", "<Control><Alt>space"},
         {"<Control>j", "<Control><Alt>space", "<Alt>space", "<Alt><Super>space"},
         "Alt+Win+Space"},
        {"Alt+Space",
         "",
         {"<Alt>space", "<Control><Alt>space", "<Alt><Super>space"},
         {"<Alt>space", "<Control><Alt>space", "<Alt><Super>space"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        testing::LogCapture log;
        HotkeyFixture f;
        f.service.held_by_others = c.held;
        f.make(c.primary, c.backup);
        // A copy, so that the mode toggle can be taken off the end and the rest compared. Its last
        // place shows that the search keys are settled before the toggle is registered.
        std::vector<std::string> attempts = f.service.attempts;
        ASSERT_EQ(attempts.back(), "<Alt><Shift>space") << c.primary;  // the mode toggle
        attempts.pop_back();
        EXPECT_EQ(attempts, c.attempts) << c.primary << " / " << c.backup;
        EXPECT_EQ(search_hotkey_label(f.state->search_hotkeys), c.label) << c.primary;
        EXPECT_EQ(f.state->search_hotkeys.get().size(), c.label ? 1u : 0u);
        // The message names the primary as it was passed in and appears once, however many
        // fallbacks are refused after it.
        EXPECT_EQ(log.count("Failed to register primary hotkey: " + std::string(c.primary)), 1u);
        if (c.label) {
            EXPECT_EQ(log.count("Registered fallback search hotkey: "), 1u) << c.primary;
            EXPECT_EQ(log.count("No search hotkey could be registered"), 0u);
        } else {
            EXPECT_EQ(log.count("Registered fallback search hotkey: "), 0u);
            EXPECT_EQ(log.count("No search hotkey could be registered"), 1u);
        }
    }
}

TEST(HotkeysTest, TheGateCountsEveryPressAndOpensTheOverlayOnlyWhenOpen) {
    HotkeyFixture f;
    f.make();
    Hotkey alt_space = *parse_hotkey("Alt+Space");
    // The gate starts closed, so three presses send the running count but leave the overlay
    // hidden. The count goes on from there: press 4 shows the overlay, 5 hides it, and 6, in
    // gaming mode, does neither.
    for (int i = 0; i < 3; ++i) f.controller->on_pressed(alt_space);
    EXPECT_EQ(f.payloads("hotkey-pressed"), (std::vector<Json>{1, 2, 3}));
    EXPECT_FALSE(f.windows->visible("search"));
    f.gate.set_setup_complete(true);
    f.controller->on_pressed(alt_space);
    EXPECT_EQ(f.payloads("hotkey-pressed").back(), 4);
    EXPECT_TRUE(f.windows->visible("search"));
    f.controller->on_pressed(alt_space);
    EXPECT_FALSE(f.windows->visible("search"));
    // In gaming mode a press is counted and the overlay left alone.
    f.state->app_mode.exchange(AppMode::Gaming);
    f.controller->on_pressed(alt_space);
    EXPECT_EQ(f.payloads("hotkey-pressed").back(), 6);
    EXPECT_FALSE(f.windows->visible("search"));
    // A combination that is not registered does nothing.
    f.controller->on_pressed(*parse_hotkey("Ctrl+Q"));
    EXPECT_EQ(f.payloads("hotkey-pressed").size(), 6u);
}

TEST(HotkeysTest, TheModeToggleFlipsActiveAndPerformanceAndLeavesGaming) {
    HotkeyFixture f;
    f.make("Alt+Space", "", "Alt+Space");  // the same combination: the mode toggle wins
    Hotkey hk = *parse_hotkey("Alt+Space");
    f.controller->on_pressed(hk);
    EXPECT_EQ(f.state->app_mode.load(), AppMode::Performance);
    f.controller->on_pressed(hk);
    EXPECT_EQ(f.state->app_mode.load(), AppMode::Active);
    // Setting the mode directly goes past the switcher, so this change adds neither an app-mode
    // event nor a cascade. That is why three presses leave exactly three of each.
    f.state->app_mode.exchange(AppMode::Gaming);
    f.controller->on_pressed(hk);
    EXPECT_EQ(f.state->app_mode.load(), AppMode::Active);
    EXPECT_EQ(f.payloads("app-mode"), (std::vector<Json>{"performance", "active", "active"}));
    // The switcher appends to cascades on its own thread, so reading the vector before this wait
    // would race with it.
    f.modes->wait_idle();
    ASSERT_EQ(f.cascades.size(), 3u);
    EXPECT_EQ(f.cascades[0], std::make_pair(AppMode::Active, AppMode::Performance));
    EXPECT_EQ(f.cascades[2], std::make_pair(AppMode::Gaming, AppMode::Active));
    EXPECT_TRUE(f.payloads("hotkey-pressed").empty());  // works with the gate closed, uncounted
}

TEST(TrayTest, StateRulesFirstMatchWins) {
    using S = TrayInputs::Summaries;
    struct Case {
        TrayInputs in;
        const char* tooltip;
        TrayDot dot;
    };
    // Rows with several inputs set show the precedence: Performance beats the paused flag, and
    // paused beats indexing. The summary flags count only when the first is set, so S{false, true,
    // true, true, false} stays Active. S{true, false, false, true, false} reads as Indexing, and
    // setting the last flag too turns it back to Active.
    const Case cases[] = {
        {{AppMode::Performance, true, true, {}, "Alt+Space"},
         "Vantorel · Performance",
         TrayDot::Amber},
        {{AppMode::Gaming, false, false, {}, "Alt+Space"}, "Vantorel · Gaming", TrayDot::Amber},
        {{AppMode::Active, true, true, {}, "Alt+Space"}, "Vantorel · Paused", TrayDot::Amber},
        {{AppMode::Active, false, true, {}, "Alt+Space"}, "Vantorel · Indexing", TrayDot::Blue},
        {{AppMode::Active, false, false, S{true, true, false, false, false}, "Alt+Space"},
         "Vantorel · Paused",
         TrayDot::Amber},
        {{AppMode::Active, false, false, S{true, false, false, true, false}, "Alt+Space"},
         "Vantorel · Indexing",
         TrayDot::Blue},
        {{AppMode::Active, false, false, S{true, false, false, true, true}, "Alt+Space"},
         "Vantorel · Active",
         TrayDot::None},
        {{AppMode::Active, false, false, S{false, true, true, true, false}, "Alt+Space"},
         "Vantorel · Active",
         TrayDot::None},
        {{AppMode::Active, false, false, std::nullopt, "Alt+Space"},
         "Vantorel · Active",
         TrayDot::None},
    };
    for (const auto& c : cases) {
        TrayState s = choose_tray_state(c.in);
        EXPECT_EQ(s.tooltip, std::string(c.tooltip) + " · Alt+Space to search");
        EXPECT_EQ(s.dot, c.dot) << c.tooltip;
    }
    // The tooltip names the search hot key in effect, or where to choose one.
    TrayInputs fallback;
    fallback.mode = AppMode::Performance;
    fallback.search_hotkey = "Ctrl+Alt+Space";
    EXPECT_EQ(choose_tray_state(fallback).tooltip,
              "Vantorel · Performance · Ctrl+Alt+Space to search");
    EXPECT_EQ(choose_tray_state(TrayInputs{}).tooltip,
              "Vantorel · Active · no search hot key: set one in Settings");
    EXPECT_EQ(theme_from_setting("light"), 1);
    EXPECT_EQ(theme_from_setting("dark"), 2);
    // The words are matched exactly, so "Dark" falls to 0, the value the redraw test below uses
    // for the system theme.
    EXPECT_EQ(theme_from_setting("Dark"), 0);
}

TEST(TrayTest, PopupPlacementStaysInsideTheMonitor) {
    auto m = monitor(0, 0, 1512, 982);
    // The popup is 340 wide, centred on the click and kept 8 from the edges. At 1500 the centred x
    // is 1500 - 170 = 1330, which would run past 1512, so it becomes 1512 - 340 - 8 = 1164. At 100
    // the centred x of -70 is raised to 8.
    EXPECT_EQ(place_tray_popup({1500, 5}, m).x, 1164);
    EXPECT_EQ(place_tray_popup({1500, 5}, m).y, 24);
    EXPECT_EQ(place_tray_popup({100, 5}, m).x, 8);
    // Without a monitor there are no edges to keep to, so the centred 1330 stands.
    auto free = place_tray_popup({1500, 5}, std::nullopt);
    EXPECT_EQ(free.x, 1330);
    EXPECT_EQ(free.y, 24);
    // At scale 2.0 the popup's logical measures double while the click is already in physical
    // pixels: 1000 - 680 / 2 = 660, and the top offset of 24 becomes 48.
    auto hidpi = place_tray_popup({1000, 0}, monitor(0, 0, 3024, 1964, std::nullopt, 2.0));
    EXPECT_EQ(hidpi.x, 660);
    EXPECT_EQ(hidpi.y, 48);
}

// Keeps the calls in order, repeats included, so a test can tell a redraw from a mere tooltip
// refresh. An image is identified by its key; the second argument of set_image is dropped.
class CountingTrayView final : public TrayView {
  public:
    std::vector<std::string> tooltips;
    std::vector<std::string> images;
    void set_tooltip(const std::string& t) override { tooltips.push_back(t); }
    void set_image(const std::string& key, const std::string&) override { images.push_back(key); }
};

TEST(TrayTest, RedrawsOnlyWhenTheDotOrThemeClassChanges) {
    TrayInputs in;
    in.search_hotkey = "Alt+Space";
    auto windows = std::make_shared<FakeWindowHost>();
    // The first lambda reads in by reference, so a change made to it below takes effect at the
    // next update without a call to the tray. For the same reason in is declared before the tray
    // and outlives it.
    TrayController tray([&in] { return in; }, windows, [](std::function<void()> job) { job(); });
    tray.update();  // no icon yet: nothing happens
    CountingTrayView view;
    tray.attach(&view);
    tray.set_theme(2);
    tray.update();
    in.indexing_paused = true;
    tray.update();
    in.mode = AppMode::Gaming;  // amber to amber: tooltip only
    tray.update();
    tray.set_theme(0);  // dark to system: the same theme class
    tray.update();
    tray.set_theme(1);  // to light: redraw
    tray.update();
    in.search_hotkey.reset();  // the hot keys changed: tooltip only
    tray.update();
    // Six updates after attach give six tooltips, even where the text is unchanged, but three
    // images. The key joins theme class and dot: pausing moves dark-1 to dark-3, and the light
    // theme moves dark-3 to light-3. Theme 0 falls in the dark class here, so going from 2 to 0
    // draws nothing.
    EXPECT_EQ(view.tooltips, (std::vector<std::string>{
                                 "Vantorel · Active · Alt+Space to search",
                                 "Vantorel · Paused · Alt+Space to search",
                                 "Vantorel · Gaming · Alt+Space to search",
                                 "Vantorel · Gaming · Alt+Space to search",
                                 "Vantorel · Gaming · Alt+Space to search",
                                 "Vantorel · Gaming · no search hot key: set one in Settings",
                             }));
    EXPECT_EQ(view.images, (std::vector<std::string>{"dark-1", "dark-3", "light-3"}));
}

// Updates from several threads meet on the UI queue; each reads the state when it runs, so
// whichever update runs last draws the newest state and no older snapshot can land after it.
TEST(TrayTest, AnUpdateQueuedBeforeAChangeStillDrawsTheNewestState) {
    // Atomic because four threads store to it at once. The state lambda loads it at the moment a
    // snapshot is taken, and the timing of that load is what the test is about.
    std::atomic<AppMode> mode{AppMode::Active};
    std::mutex queue_mutex;
    std::vector<std::function<void()>> queue;  // guarded by queue_mutex
    TrayController tray(
        [&mode] {
            TrayInputs in;
            in.mode = mode.load();
            return in;
        },
        std::make_shared<FakeWindowHost>(),
        [&](std::function<void()> job) {
            // update is called from four threads, and push_back on a shared vector needs the lock.
            // Jobs are collected here rather than run, which lets the test change the mode after
            // they were queued.
            std::lock_guard lock(queue_mutex);
            queue.push_back(std::move(job));
        });
    CountingTrayView view;
    tray.attach(&view);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Adding t makes neighbouring threads store opposite modes at the same step, so
                // the updates are queued amid changing values.
                mode.store((i + t) % 2 ? AppMode::Performance : AppMode::Active);
                tray.update();
            }
        });
    for (auto& th : threads) th.join();
    tray.update();
    mode.store(AppMode::Gaming);  // changes after the last update was queued
    // The threads have been joined, so the queue is read without its lock. A job must not queue
    // another one here, since push_back could invalidate the loop's iterators. The last job was
    // queued under Active or Performance, yet has to draw Gaming.
    for (auto& job : queue) job();
    ASSERT_FALSE(view.tooltips.empty());
    EXPECT_EQ(view.tooltips.back(), "Vantorel · Gaming · no search hot key: set one in Settings");
    EXPECT_EQ(view.images.back(), "dark-3");
}

TEST(TrayTest, PopupTogglesAndReportsAMissingWindow) {
    auto windows = std::make_shared<FakeWindowHost>();
    windows->monitor_list = {monitor(0, 0, 1512, 982)};
    TrayController tray([] { return TrayInputs{}; }, windows, [](std::function<void()> j) { j(); });
    ASSERT_TRUE(tray.show_popup(ScreenPoint{1500, 3}).ok());
    auto ops = windows->ops();
    // contains is enough here: the test needs these operations to occur and leaves their order and
    // the others around them open.
    EXPECT_TRUE(contains(ops, "tray-popup: size_logical 340x460"));
    EXPECT_TRUE(contains(ops, "tray-popup: move 1164,24"));
    EXPECT_TRUE(windows->visible("tray-popup"));
    // The same call acts as a toggle: with the popup up it hides it and still reports success.
    ASSERT_TRUE(tray.show_popup(ScreenPoint{1500, 3}).ok());
    EXPECT_FALSE(windows->visible("tray-popup"));

    // This host knows just the main window, so looking up the popup fails, and show_popup has to
    // return that as an error instead of passing over it.
    auto bare = std::make_shared<FakeWindowHost>(std::vector<std::string>{"main"});
    TrayController none([] { return TrayInputs{}; }, bare, [](std::function<void()> j) { j(); });
    auto st = none.show_popup(std::nullopt);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "tray-popup window not found");
}

TEST(HandOffTest, SearchTextBecomesThePendingQueryAndShowsTheOverlay) {
    OverlayFixture f;
    AppHandle app;
    // The handle gets the same fakes that the fixture's overlay uses, so operations on the main
    // window and on the overlay land in one record.
    app.windows = f.windows;
    app.events = f.events;
    app.overlay = f.overlay;
    handle_second_launch({{"--search", " \n quarterly report\t "}, "/"}, *f.state, app);
    EXPECT_EQ(f.state->pending_service_query.get(), "quarterly report");
    EXPECT_TRUE(f.windows->visible("search"));
    EXPECT_EQ(f.events->named("overlay-shown").size(), 1u);

    // A second hand-over while shown keeps it up, re-sends the event and replaces the text.
    handle_second_launch({{"--search", "budget"}, "/"}, *f.state, app);
    EXPECT_EQ(f.state->pending_service_query.get(), "budget");
    EXPECT_TRUE(f.windows->visible("search"));
    EXPECT_EQ(f.events->named("overlay-shown").size(), 2u);

    // Blank text does nothing; a plain second launch shows the main window.
    f.windows->clear_ops();
    // A no-break space and an ideographic space count as blank too. The trimmed text is empty, and
    // the launch then does not fall through to showing the main window, as one without --search
    // does.
    handle_second_launch({{"--search", " \u00a0\u3000 "}, "/"}, *f.state, app);
    EXPECT_TRUE(f.windows->ops().empty());
    handle_second_launch({{}, "/"}, *f.state, app);
    EXPECT_EQ(f.windows->ops(),
              (std::vector<std::string>{"main: show", "main: unminimize", "main: focus"}));
}

TEST(HandOffTest, TrimsUnicodeWhiteSpace) {
    // White space goes from both ends while the space between a and b stays. "é" takes two bytes
    // in UTF-8 and has to come back whole, so trimming must work on characters rather than on
    // single bytes.
    EXPECT_EQ(trim_unicode_space("\u2003\u00a0 a b \u3000\n"), "a b");
    EXPECT_EQ(trim_unicode_space("\u2028"), "");
    EXPECT_EQ(trim_unicode_space("é"), "é");
}

// Turns the callback-based dispatch into a blocking call. The promise lives in this frame and is
// captured by reference, so the reply has to come exactly once: without one, get never returns,
// and a second set_value throws.
Result<Json> shell_windows_call(CommandDispatcher& d, const std::string& name,
                                Json args = Json::object()) {
    std::promise<Result<Json>> p;
    auto f = p.get_future();
    d.dispatch(name, std::move(args), "main", [&p](Result<Json> r) { p.set_value(std::move(r)); });
    return f.get();
}

TEST(WindowCommandsTest, ListMonitorsNamesUnnamedMonitorsAndMarksThePrimary) {
    auto windows = std::make_shared<FakeWindowHost>();
    // The first monitor has no name, so the reply calls it "Display 1", its index plus one, while
    // the second keeps its own. The negative x of the second must come through with its sign.
    windows->monitor_list = {monitor(0, 0, 1920, 1080), monitor(-1280, 0, 1280, 1024, "DELL")};
    windows->primary = windows->monitor_list[0];
    AppHandle app;
    app.windows = windows;
    CommandDispatcher d(build_command_table(), std::make_shared<AppState>(), app);
    auto r = shell_windows_call(d, "list_monitors");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(
        dump_json(*r),
        R"([{"height":1080,"index":0,"is_primary":true,"name":"Display 1","width":1920,"x":0,"y":0},)"
        R"({"height":1024,"index":1,"is_primary":false,"name":"DELL","width":1280,"x":-1280,"y":0}])");
    windows->monitors_fail = true;
    EXPECT_EQ(shell_windows_call(d, "list_monitors").error().message(), "monitor query failed");

    AppHandle none;
    // A host with nothing but the tray popup counts as having no window to ask through, so the
    // command answers with an error rather than an empty list.
    none.windows = std::make_shared<FakeWindowHost>(std::vector<std::string>{"tray-popup"});
    CommandDispatcher d2(build_command_table(), std::make_shared<AppState>(), none);
    EXPECT_EQ(shell_windows_call(d2, "list_monitors").error().message(),
              "No window available to query monitors");
}

TEST(WindowCommandsTest, OpenMainQuitAndTheTrayPopup) {
    auto windows = std::make_shared<FakeWindowHost>();
    AppHandle app;
    app.windows = windows;
    CommandDispatcher d(build_command_table(), std::make_shared<AppState>(), app);
    EXPECT_TRUE(shell_windows_call(d, "open_main_window").ok());
    EXPECT_EQ(windows->ops(),
              (std::vector<std::string>{"main: show", "main: unminimize", "main: focus"}));
    EXPECT_TRUE(shell_windows_call(d, "hide_tray_popup").ok());  // already hidden: still null
    // No tray controller was set on this handle, and the command answers with the same message as
    // for a missing popup window.
    EXPECT_EQ(shell_windows_call(d, "show_tray_popup").error().message(),
              "tray-popup window not found");
    // Quitting goes through the window host, so the fake just notes the exit code and the test
    // process carries on.
    EXPECT_TRUE(shell_windows_call(d, "quit_app").ok());
    EXPECT_EQ(windows->exit_code, 0);
}

TEST(WindowCommandsTest, OverlayMonitorIsStoredThenCopiedAndReadBackUnchanged) {
    testing::TempDir dir;
    auto key = generate_database_key();
    ASSERT_TRUE(key.ok());
    auto db = Database::open(dir.path() / "vantorel.db", *key);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto state = std::make_shared<AppState>();
    // The command writes through this database and also updates the copy in AppState, so the
    // database has to be in place before the first call.
    state->db = *db;
    AppHandle app;
    app.windows = std::make_shared<FakeWindowHost>();
    CommandDispatcher d(build_command_table(), state, app);

    EXPECT_EQ(*shell_windows_call(d, "get_overlay_monitor"), "");  // fresh installation
    // Stored as given: no trimming and no check against the monitor list.
    for (const char* value : {"2", " 7 ", "auto", ""}) {
        ASSERT_TRUE(shell_windows_call(d, "set_overlay_monitor", Json{{"monitor", value}}).ok())
            << value;
        EXPECT_EQ(*shell_windows_call(d, "get_overlay_monitor"), value);
        // Checked apart from the command's answer because this copy is the one the overlay goes
        // by. It trims the choice itself when showing, so " 7 " can be stored untouched.
        EXPECT_EQ(state->overlay_monitor.get(), value);
    }
    // A monitor that is no string never reaches the store or the in-memory copy.
    ASSERT_TRUE(shell_windows_call(d, "set_overlay_monitor", Json{{"monitor", "1"}}).ok());
    EXPECT_EQ(shell_windows_call(d, "set_overlay_monitor", Json{{"monitor", 1}}).error().message(),
              "invalid args `monitor` for command `set_overlay_monitor`: invalid type: integer "
              "`1`, expected a string");
    EXPECT_EQ(shell_windows_call(d, "set_overlay_monitor", Json::object()).error().message(),
              "invalid args `monitor` for command `set_overlay_monitor`: command "
              "set_overlay_monitor missing required key monitor");
    EXPECT_EQ(*shell_windows_call(d, "get_overlay_monitor"), "1");
    EXPECT_EQ(state->overlay_monitor.get(), "1");
}

}  // namespace
}  // namespace vantorel
