// Runs on a fresh virtual display (xvfb-run) with openbox started by the test.
#include "platform/x11_presence.h"

#include <gtest/gtest.h>
#include <thread>

#include "core/child_process.h"
#include "support/temp_dir.h"
#include "support/x11_session.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using testing::X11Session;

// The display session is opened once for the suite, while each test gets a new source. Windows
// outlive a test on that shared display, so each test destroys the ones it made.
class X11Presence : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto opened = X11Session::open(true);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        session_ = std::move(*opened);
    }
    static void TearDownTestSuite() { session_.reset(); }
    void SetUp() override {
        // A failed ASSERT in SetUpTestSuite leaves session_ null, and this stops the test before
        // it uses the session.
        ASSERT_NE(session_, nullptr);
        X11PresenceSource::Options options;
        options.power_supply_root = power_.path();  // no supplies: mains
        source_ = std::make_unique<X11PresenceSource>(options);
        ASSERT_TRUE(source_->connected());
    }
    // Takes new samples for up to 10 seconds, because a window change goes through the window
    // manager and need not show in the next sample.
    bool becomes(const std::function<bool(const PresenceSample&)>& want) {
        return X11Session::wait_until([&] { return want(source_->sample()); }, 10s);
    }

    static inline std::unique_ptr<X11Session> session_;
    ::vantorel::testing::TempDir power_;
    // Declared after power_, so the source is destroyed before the folder it was given.
    std::unique_ptr<X11PresenceSource> source_;
};

TEST_F(X11Presence, IdleTimeGrowsWithoutInputAndDropsAfterAKeyPress) {
    const uint64_t first = source_->sample().idle_ms;
    std::this_thread::sleep_for(300ms);
    const uint64_t later = source_->sample().idle_ms;
    // The neutral sample has idle 0, so a figure above 0 shows that the time was really read from
    // the server.
    EXPECT_GT(first, 0u);
    // 50 ms of slack below the 300 ms slept.
    EXPECT_GE(later, first + 250);
    auto key = run_child({"xdotool", "key", "shift"}, ChildOptions{1 << 16, 20s});
    ASSERT_TRUE(key.ok() && key->succeeded()) << (key.ok() ? key->output : key.error().message());
    // Compared with the earlier figure and not with 0, as some time passes between the key press
    // and the sample.
    EXPECT_LT(source_->sample().idle_ms, later);
}

TEST_F(X11Presence, OurActiveWindowIsFrontmostAnotherProcesssIsNot) {
    auto ours = session_->create_window({});
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    ASSERT_TRUE(session_->activate(*ours).ok());
    EXPECT_TRUE(source_->sample().frontmost);

    // The helper runs as its own process, so its window belongs to another program although it is
    // on the same display.
    auto child = testing::ChildProgram::start({VANTOREL_X11_WINDOW_HELPER});
    ASSERT_TRUE(child.ok()) << child.error().message();
    auto line = (*child)->read_line(20s);
    ASSERT_TRUE(line.ok()) << line.error().message();
    // The helper prints its window's id as a decimal number on its first line.
    const auto theirs = static_cast<uint32_t>(std::stoul(*line));
    ASSERT_TRUE(session_->activate(theirs).ok());
    EXPECT_FALSE(source_->sample().frontmost);

    ASSERT_TRUE(session_->activate(*ours).ok());
    EXPECT_TRUE(source_->sample().frontmost);
    (*child)->stop();  // its window vanishes; sampling goes on
    // Losing the window that was sampled before must not cost the connection to the server.
    EXPECT_TRUE(source_->connected());
    ASSERT_TRUE(session_->destroy_window(*ours).ok());
}

TEST_F(X11Presence, FullScreenStateCountsWhileItLasts) {
    auto w = session_->create_window({});
    ASSERT_TRUE(w.ok()) << w.error().message();
    // An ordinary window gives the baseline, so the change below comes from the state and not from
    // the window's presence.
    EXPECT_FALSE(source_->sample().fullscreen);
    ASSERT_TRUE(session_->set_fullscreen(*w, true).ok());
    EXPECT_TRUE(becomes([](const PresenceSample& s) { return s.fullscreen; }));
    ASSERT_TRUE(session_->set_fullscreen(*w, false).ok());
    EXPECT_TRUE(becomes([](const PresenceSample& s) { return !s.fullscreen; }));
    ASSERT_TRUE(session_->destroy_window(*w).ok());
}

TEST_F(X11Presence, ScreenSizedWindowsCountUnlessTheyAreTheDesktop) {
    testing::WindowOptions screen_sized;
    screen_sized.x = 0;
    screen_sized.y = 0;
    screen_sized.width = session_->screen_width();
    screen_sized.height = session_->screen_height();

    // Same size and place as the window further down; only the type differs, so the type alone
    // must keep it from counting.
    testing::WindowOptions desktop = screen_sized;
    desktop.type = "desktop";
    auto d = session_->create_window(desktop);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_FALSE(source_->sample().fullscreen);

    testing::WindowOptions borderless = screen_sized;
    borderless.undecorated = true;
    auto b = session_->create_window(borderless);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_TRUE(becomes([](const PresenceSample& s) { return s.fullscreen; }));
    ASSERT_TRUE(session_->destroy_window(*b).ok());
    // The desktop window still covers the screen here, so the answer must drop back although a
    // screen-sized window remains.
    EXPECT_FALSE(source_->sample().fullscreen);
    ASSERT_TRUE(session_->destroy_window(*d).ok());
}

// Starts a private X server: on a free display, whose name comes back through -displayfd,
// or on the given one.
std::unique_ptr<testing::ChildProgram> start_server(std::string* display) {
    std::vector<std::string> argv = {"Xvfb"};
    if (display->empty()) {
        // Xvfb picks a free display and writes its number to descriptor 1, its standard output,
        // where read_line below finds it.
        argv.insert(argv.end(), {"-displayfd", "1"});
    } else {
        argv.push_back(*display);
    }
    argv.insert(argv.end(), {"-nolisten", "tcp", "-screen", "0", "640x480x24"});
    auto server = testing::ChildProgram::start(argv);
    if (!server.ok()) return nullptr;
    // The number is written once the server is ready, so this read also waits for the start. With
    // a given display there is no such wait, and callers have to poll.
    if (display->empty()) {
        auto number = (*server)->read_line(20s);
        if (!number.ok()) return nullptr;
        *display = ":" + *number;
    }
    return std::move(*server);
}

TEST(X11PresenceConnection, ALostServerGivesNeutralSamplesUntilItIsBackAfterTheInterval) {
    // Empty at first, so the first start fills it in, and the second start reuses the name the
    // source was given.
    std::string display;
    auto server = start_server(&display);
    ASSERT_NE(server, nullptr);
    testing::TempDir power;
    X11PresenceSource source(
        {.display = display, .power_supply_root = power.path(), .reconnect_interval = 300ms});
    // Waits for a real idle figure, so that the zero after the stop can only come from the loss.
    ASSERT_TRUE(X11Session::wait_until([&] { return source.sample().idle_ms > 0; }, 20s));

    server->stop();
    // Sampled before connected() is asked, since sampling is what runs into the lost server.
    const PresenceSample lost = source.sample();
    EXPECT_FALSE(source.connected());
    EXPECT_EQ(lost.idle_ms, 0u);
    EXPECT_TRUE(lost.frontmost);

    server = start_server(&display);
    ASSERT_NE(server, nullptr);
    // The polling spans both the new server's start and the 300 ms interval between attempts.
    EXPECT_TRUE(X11Session::wait_until([&] { return source.sample().idle_ms > 0; }, 20s));
    EXPECT_TRUE(source.connected());
}

}  // namespace
}  // namespace vantorel
