/*
 * Checks that times are written as RFC 3339 text in UTC, read back to the same nanosecond, and
 * sort correctly as plain strings. Expected values are built with at() from calendar fields, so
 * they do not depend on the parser under test. Writing is checked against fixed texts, parsing
 * against round trips, other offsets and malformed input.
 */
#include "core/time_format.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

using namespace std::chrono;

// Takes the fields as UTC. Dates before 1970 give a negative day count, to which the time of day
// is still added forwards.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
           nanoseconds{ns};
}

TEST(Rfc3339, WritesShortestFractionThatKeepsEveryDigit) {
    struct Case {
        int64_t ns;
        const char* text;
    } cases[] = {
        {0, "2025-03-01T10:11:12+00:00"},
        {345000000, "2025-03-01T10:11:12.345+00:00"},
        {100000000, "2025-03-01T10:11:12.100+00:00"},
        {345678000, "2025-03-01T10:11:12.345678+00:00"},
        {1000, "2025-03-01T10:11:12.000001+00:00"},
        {345678901, "2025-03-01T10:11:12.345678901+00:00"},
        {1, "2025-03-01T10:11:12.000000001+00:00"},
    };
    // The fraction has 0, 3, 6 or 9 digits: 100000000 ns is written .100 and not .1, while 1000 ns
    // needs six digits, .000001.
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(at(2025, 3, 1, 10, 11, 12, c.ns)), c.text);
    }
    // Before 1970 the day and the fraction are counted down from the epoch; far times and the
    // end of the range carry every digit.
    const struct {
        TimePoint t;
        const char* text;
    } far[] = {
        {at(1969, 12, 31, 23, 59, 59, 999000000), "1969-12-31T23:59:59.999+00:00"},
        {at(1700, 1, 1, 0, 0, 0, 1), "1700-01-01T00:00:00.000000001+00:00"},
        {TimePoint::max(), "2262-04-11T23:47:16.854775807+00:00"},
    };
    // The 1969 case lies 1 ms before the epoch. Its day must be rounded down to -1, leaving
    // 23:59:59.999; rounding towards zero would give 1970-01-01.
    for (const auto& c : far) {
        EXPECT_EQ(format_rfc3339(c.t), c.text);
        EXPECT_EQ(Rfc3339Text(c.t).view(), c.text);
    }
}

TEST(Rfc3339, ParsesWhatItWritesAndOtherOffsets) {
    for (int64_t ns : {0L, 345000000L, 345678000L, 345678901L}) {
        TimePoint t = at(2024, 2, 29, 23, 59, 59, ns);
        auto parsed = parse_rfc3339(format_rfc3339(t));
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        EXPECT_EQ(*parsed, t);
    }
    auto z = parse_rfc3339("2025-03-01T10:11:12Z");
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(*z, at(2025, 3, 1, 10, 11, 12));
    // A positive offset is subtracted: 12:11:12.5 at +02:00 is 10:11:12.5 UTC. The single digit 5
    // means 500000000 ns.
    auto east = parse_rfc3339("2025-03-01T12:11:12.5+02:00");
    ASSERT_TRUE(east.ok());
    EXPECT_EQ(*east, at(2025, 3, 1, 10, 11, 12, 500000000));
    // A negative offset is added: 23:41:12 plus 10:30 passes midnight, and 2025 has no 29
    // February, so the result is 1 March.
    auto west = parse_rfc3339("2025-02-28T23:41:12-10:30");
    ASSERT_TRUE(west.ok());
    EXPECT_EQ(*west, at(2025, 3, 1, 10, 11, 12));
}

TEST(Rfc3339, RefusesMalformedTexts) {
    for (const char* bad :
         {"", "2025-03-01", "2025-03-01T10:11:12", "2025-13-01T10:11:12Z", "2025-02-30T10:11:12Z",
          "2025-03-01T25:11:12Z", "2025-03-01T10:11:12.Z", "2025-03-01T10:11:12+0200",
          "2025-03-01T10:11:12Zjunk", "25-03-01T10:11:12Z"}) {
        auto r = parse_rfc3339(bad);
        EXPECT_FALSE(r.ok()) << bad;
        if (!r.ok()) {
            EXPECT_NE(r.error().message().find("invalid RFC 3339"), std::string::npos);
        }
    }
}

TEST(Rfc3339, StoredTimesOrderByteForByte) {
    // Same second with and without a fraction must still sort in time order.
    std::string a = format_rfc3339(at(2025, 3, 1, 10, 11, 12));
    std::string b = format_rfc3339(at(2025, 3, 1, 10, 11, 12, 1000000));
    std::string c = format_rfc3339(at(2025, 3, 1, 10, 11, 13));
    // Both texts differ from c in the last digit of the seconds, 2 against 3, before a fraction
    // could matter.
    EXPECT_LT(a, c);
    EXPECT_LT(b, c);
    // The date is cut off, not rounded: the last nanosecond of 1999 stays in 1999.
    EXPECT_EQ(format_utc_date(at(1999, 12, 31, 23, 59, 59, 999999999)), "1999-12-31");
}

}  // namespace
}  // namespace vantorel
