#include "app/app_mode.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantorel {
namespace {

TEST(AppModeTest, ToggleNeverEntersGaming) {
    EXPECT_EQ(toggled_app_mode(AppMode::Active), AppMode::Performance);
    EXPECT_EQ(toggled_app_mode(AppMode::Performance), AppMode::Active);
    EXPECT_EQ(toggled_app_mode(AppMode::Gaming), AppMode::Active);
    EXPECT_EQ(app_mode_from_byte(7), AppMode::Active);
    EXPECT_EQ(app_mode_from_name("gaming"), AppMode::Gaming);
    EXPECT_FALSE(app_mode_from_name("Gaming").has_value());
}

// Two presses close together must make two transitions, each seeing the other's result.
TEST(AppModeTest, ConcurrentTogglesNeverLoseATransition) {
    AppModeState state(AppMode::Active);
    constexpr int kThreads = 8, kEach = 1000;
    std::vector<std::thread> threads;
    std::atomic<int> to_performance{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto [prev, next] = state.toggle();
                EXPECT_NE(prev, next);
                if (next == AppMode::Performance) ++to_performance;
            }
        });
    }
    for (auto& t : threads) t.join();
    // An even number of transitions from active ends in active, half of them to performance.
    EXPECT_EQ(state.load(), AppMode::Active);
    EXPECT_EQ(to_performance.load(), kThreads * kEach / 2);
}

}  // namespace
}  // namespace vantorel
