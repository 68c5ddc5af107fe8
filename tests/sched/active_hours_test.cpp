/*
 * Checks whether a folder may run at a given moment, by its own window of minutes in the day or
 * else by the global setting. The fixture holds the zone at UTC and the time in a fake clock, and
 * the windows go through a test database, so each check writes a window, moves the clock and asks.
 * The lenient reading of the global JSON is tested on its own as well. The last test does without
 * the database and changes the time zone around one fixed instant.
 */
#include "sched/active_hours.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "db/db_test_support.h"

namespace vantorel {
namespace {

using namespace std::chrono;
using testing::must;

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        // The text is copied because the setenv that follows may invalidate the pointer from
        // getenv.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    // No value means that TZ was not set before, in which case the destructor removes it instead
    // of writing something back.
    std::optional<std::string> saved_;
};

// 2024-03-04 at hh:mm UTC.
TimePoint at(int hh, int mm) {
    // The 42 seconds show that a window counts whole minutes: 06:00:42 is still minute 360 and
    // lies inside a window that ends there.
    return TimePoint(sys_days(year(2024) / 3 / 4) + hours(hh) + minutes(mm) + seconds(42));
}

struct ActiveHours : testing::DbFixture {
    // As a member it holds the zone for the whole test, so the minutes in the tables can be read
    // as UTC times.
    ScopedTimeZone utc{"UTC"};
    FakeClock clock{at(12, 0)};

    void SetUp() override {
        for (const char* p : {"/data/night", "/data/half", "/data/free"}) must(db.insert_folder(p));
        // This folder has a start of 01:00 but no end, the half window that must be treated as
        // none.
        must(db.update_folder_active_hours("/data/half", 60, std::nullopt));
    }
    void set_global(const char* json) { must(db.set_setting("active_hours_global", json)); }
    // The clock is moved first, since the decision depends on the time at the moment of the call.
    bool allowed(const char* path, int hh, int mm) {
        clock.set(at(hh, mm));
        return is_folder_allowed_now(db, path, clock);
    }
};

TEST_F(ActiveHours, FolderWindowsAtTheirEdges) {
    struct Case {
        int64_t start, end;
        int hh, mm;
        bool want;
    };
    // A start after the end wraps past midnight: with 1320 to 360, minute 359 passes as it is not
    // above 360, while 361 is above 360 and below 1320 and fails.
    const Case cases[] = {
        // 22:00-06:00 past midnight, both ends inclusive.
        {1320, 360, 23, 30, true},
        {1320, 360, 5, 59, true},
        {1320, 360, 6, 0, true},
        {1320, 360, 6, 1, false},
        {1320, 360, 12, 0, false},
        {1320, 360, 22, 0, true},
        {1320, 360, 21, 59, false},
        // Equal ends: the whole day.
        {0, 0, 12, 0, true},
        {600, 600, 3, 0, true},
        // A negative start is used as it is: 00:00 to 01:00 only.
        {-10, 60, 0, 0, true},
        {-10, 60, 1, 0, true},
        {-10, 60, 1, 1, false},
        {-10, 60, 23, 59, false},
        // An ordinary daytime window.
        {540, 1020, 8, 59, false},
        {540, 1020, 17, 0, true},
    };
    for (const Case& c : cases) {
        // One folder serves all cases, each window overwriting the one before.
        must(db.update_folder_active_hours("/data/night", c.start, c.end));
        EXPECT_EQ(allowed("/data/night", c.hh, c.mm), c.want)
            << c.start << "-" << c.end << " at " << c.hh << ":" << c.mm;
    }
}

TEST_F(ActiveHours, FolderWindowWinsOverTheGlobalOneAndHalfAWindowDoesNot) {
    must(db.update_folder_active_hours("/data/night", 1320, 360));
    // The global window of 10:00 to 15:00 does not overlap the folder's 22:00 to 06:00, so 23:00
    // and 12:00 show which of the two was used.
    for (const char* global : {R"({"enabled":true,"start":600,"end":900})",
                               R"({"enabled":false,"start":600,"end":900})"}) {
        set_global(global);
        EXPECT_TRUE(allowed("/data/night", 23, 0)) << global;
        EXPECT_FALSE(allowed("/data/night", 12, 0)) << global;
    }
    // Only one column set, and a path without a row, follow the global window.
    set_global(R"({"enabled":true,"start":600,"end":900})");
    for (const char* path : {"/data/half", "/data/free", "/not/a/folder"}) {
        EXPECT_TRUE(allowed(path, 12, 0)) << path;
        EXPECT_FALSE(allowed(path, 23, 0)) << path;
    }
    // A disabled global window leaves them free at any time.
    set_global(R"({"enabled":false,"start":600,"end":900})");
    EXPECT_TRUE(allowed("/data/half", 23, 0));
    // Paths match exactly: a trailing separator is another folder.
    set_global(R"({"enabled":true,"start":600,"end":900})");
    // 23:00 would pass under the folder's own window; the refusal shows that the global one was
    // applied to this spelling.
    EXPECT_FALSE(allowed("/data/night/", 23, 0));
}

TEST_F(ActiveHours, GlobalSettingIsReadLeniently) {
    struct Case {
        std::optional<const char*> stored;
        settings::ActiveHours want;
    };
    // Fields are judged one by one: "yes" is not a boolean and counts as off, yet its numbers are
    // kept. A fraction, a number beyond the signed 64-bit range, a string or a missing field
    // becomes 0, so 90.5 does not turn into 90.
    const Case cases[] = {
        {std::nullopt, {0, 0, false}},
        {"", {0, 0, false}},
        {"{}", {0, 0, false}},
        {"not json", {0, 0, false}},
        {"[1320, 360]", {0, 0, false}},
        {R"({"enabled":"yes","start":1320,"end":360})", {1320, 360, false}},
        {R"({"enabled":true,"start":90.5,"end":360})", {0, 360, true}},
        {R"({"enabled":true,"start":-10,"end":60})", {-10, 60, true}},
        {R"({"enabled":true,"start":18446744073709551615,"end":"60"})", {0, 0, true}},
        {R"({"enabled":true,"start":1320})", {1320, 0, true}},
    };
    for (const Case& c : cases) {
        if (c.stored) {
            set_global(*c.stored);
        } else {
            must(db.delete_setting("active_hours_global"));
        }
        auto got = read_global_active_hours(db);
        // The label names the failing case; the absent setting needs a text of its own.
        const char* label = c.stored.value_or("<absent>");
        EXPECT_EQ(got.start, c.want.start) << label;
        EXPECT_EQ(got.end, c.want.end) << label;
        EXPECT_EQ(got.enabled, c.want.enabled) << label;
        // Without an enabled window a folder without its own may run at any time.
        if (!c.want.enabled) {
            EXPECT_TRUE(allowed("/data/free", 3, 0)) << label;
        }
    }
}

TEST(ActiveHoursClock, MinuteOfDayIsLocalTime) {
    // 18:00 UTC is 23:30 at UTC+05:30 and 13:00 at UTC-05:00.
    FakeClock clock(at(18, 0));
    {
        // POSIX zone strings count west of Greenwich as positive, so -5:30 lies east of it: 18:00
        // becomes 23:30, minute 1410, inside the window. The angle brackets allow a sign and
        // digits in the name.
        ScopedTimeZone tz("<+0530>-5:30");
        EXPECT_EQ(local_minute_of_day(clock), 23 * 60 + 30);
        EXPECT_TRUE(window_allows(1320, 360, local_minute_of_day(clock)));
    }
    {
        // Five hours west gives 13:00, minute 780, between the end at 360 and the start at 1320.
        // The same instant is therefore refused here.
        ScopedTimeZone tz("<-05>5");
        EXPECT_EQ(local_minute_of_day(clock), 13 * 60);
        EXPECT_FALSE(window_allows(1320, 360, local_minute_of_day(clock)));
    }
}

}  // namespace
}  // namespace vantorel
