// The shared activity record (a fresh one, the stamp of a clock before 1970) and the blocking
// worker's boundary: an exception that escapes a worker becomes its caller's prefix + the
// failure's text, whichever of the question's workers it is.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "chat/chat_context.h"
#include "chat/summary_activity.h"
#include "chat_fixture.h"

namespace vantorel::chat {
namespace {

using namespace std::chrono_literals;

TEST(SummaryActivity, AFreshRecordIsIdleAndAClockBefore1970StampsNever) {
    const SummaryActivity fresh = new_activity();
    EXPECT_EQ(fresh.last_interactive(), 0u);
    EXPECT_FALSE(fresh.indexing());

    const SummaryActivity copy = fresh;  // copies share the record
    FakeClock clock(TimePoint(1'700'000'000'123ms));
    copy.stamp_interactive(clock);
    EXPECT_EQ(fresh.last_interactive(), 1'700'000'000'123u);
    copy.indexing_active->store(true);
    EXPECT_TRUE(fresh.indexing());

    clock.set(TimePoint(-5'000ms));
    fresh.stamp_interactive(clock);
    EXPECT_EQ(copy.last_interactive(), 0u);
    EXPECT_FALSE(low_memory_blocks(12289, fresh));
    EXPECT_TRUE(low_memory_blocks(12288, fresh));
}

struct Workers : testing::ChatFixture {};

TEST_F(Workers, AWorkerThatThrowsGivesItsPrefixAndTheFailure) {
    for (const char* prefix : {"join: ", "rerank join: ", "hyde join: "}) {
        auto thrown = run_blocking<int>(
            ctx, prefix, []() -> Result<int> { throw std::runtime_error("worker lost"); });
        ASSERT_FALSE(thrown.ok());
        EXPECT_EQ(thrown.error().message(), std::string(prefix) + "worker lost");
        auto odd = run_blocking<int>(ctx, prefix, []() -> Result<int> { throw 7; });
        ASSERT_FALSE(odd.ok());
        EXPECT_EQ(odd.error().message(), std::string(prefix) + "unknown failure");
    }
    // The work runs on the blocking pool, inline when the caller is already there.
    auto on_pool = run_blocking<bool>(ctx, "join: ", [&]() -> Result<bool> {
        return run_blocking<bool>(ctx, "join: ", [&]() -> Result<bool> {
            return runtime->blocking().is_current_thread();
        });
    });
    EXPECT_TRUE(testing::must(on_pool));
}

}  // namespace
}  // namespace vantorel::chat
