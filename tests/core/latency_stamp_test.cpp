/*
 * Checks latency stamps from the log filter that lets them through, over the parser that reads
 * them back from a log line, to the clock they are measured with. The filter is built from an
 * existing filter text with one directive added for the stamps.
 */
#include "core/latency_stamp.h"

#include <gtest/gtest.h>

#include "core/logging.h"

namespace vantorel {
namespace {

TEST(LatencyStamp, OnlyTheAutomationFilterLetsTheStampsThrough) {
    const LogFilter plain = LogFilter::default_filter();
    auto stamped = LogFilter::parse(latency_filter_text(LogFilter::default_text()));
    ASSERT_TRUE(stamped.ok()) << stamped.error().message();
    EXPECT_FALSE(plain.enabled(kLatencyTarget, LogLevel::Debug));
    EXPECT_TRUE(stamped->enabled(kLatencyTarget, LogLevel::Debug));
    // The rest of the filter stays as it was.
    EXPECT_FALSE(stamped->enabled("app_lib::db", LogLevel::Debug));
    EXPECT_TRUE(stamped->enabled("app_lib::db", LogLevel::Info));
    EXPECT_FALSE(stamped->enabled("webkit", LogLevel::Info));
    // An empty base gives the directive alone, without a separating comma.
    EXPECT_EQ(latency_filter_text(""), "app_lib::latency=debug");
}

TEST(LatencyStamp, ReadsAStampBackFromALogLine) {
    LatencyStamp s;
    ASSERT_TRUE(parse_latency_stamp(
        "2026-12-17T11:02:03.123Z DEBUG app_lib::latency: latency us=1797505323123456 "
        "what=command-start name=search\n",
        s));
    EXPECT_EQ(s.micros, 1797505323123456);
    EXPECT_EQ(s.what, "command-start");
    EXPECT_EQ(s.detail, "name=search");
    // The struct is filled a second time, so the detail left by the previous line has to be
    // cleared.
    ASSERT_TRUE(parse_latency_stamp("latency us=5 what=hotkey", s));
    EXPECT_EQ(s.what, "hotkey");
    EXPECT_EQ(s.detail, "");
    // These lack, in order, the digits, the what= field, its value and the latency prefix.
    for (const char* bad : {"latency us= what=x", "latency us=12 who=x",
                            "latency us=12 what=", "search q«x» mode=keyword"})
        EXPECT_FALSE(parse_latency_stamp(bad, s)) << bad;
}

TEST(LatencyStamp, TheClockIsTheWallClockInMicroseconds) {
    const int64_t before = unix_millis(system_clock()->now());
    const int64_t us = realtime_micros();
    const int64_t after = unix_millis(system_clock()->now());
    // One millisecond of slack on both sides absorbs rounding between the clock readings.
    EXPECT_GE(us / 1000, before - 1);
    EXPECT_LE(us / 1000, after + 1);
}

}  // namespace
}  // namespace vantorel
