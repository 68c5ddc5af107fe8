/*
 * Checks that each recorded press returns the running count, starting at one, and that setting the
 * setup flag leaves that count unchanged.
 */
#include "sched/hotkey_gate.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(HotkeyGateTest, CountsEveryPressAndKeepsTheFlagApart) {
    HotkeyGate gate;
    EXPECT_FALSE(gate.setup_complete());
    EXPECT_EQ(gate.record_press(), 1u);
    EXPECT_EQ(gate.record_press(), 2u);
    gate.set_setup_complete(true);
    EXPECT_EQ(gate.record_press(), 3u);
    EXPECT_EQ(gate.press_count(), 3u);
    EXPECT_TRUE(gate.setup_complete());
}

}  // namespace
}  // namespace vantorel
