#include "sched/gpu_permit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantorel::gpu {
namespace {

using namespace std::chrono_literals;

// Spins until `n` waiters stand in line (the waiters are threads started just before).
void wait_for_line(const FifoSemaphore& s, size_t n) {
    for (int i = 0; i < 5000 && s.waiting() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(s.waiting(), n);
}

TEST(GpuPermit, WaitersAreServedInArrivalOrder) {
    FifoSemaphore s(1);
    auto held = s.acquire();
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            auto permit = s.acquire();
            std::lock_guard lock(m);
            order.push_back(i);
        });
        wait_for_line(s, static_cast<size_t>(i + 1));  // the next one arrives strictly later
    }
    held.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(s.waiting(), 0u);
}

TEST(GpuPermit, AStopEndsTheWaitWithoutAPermitAndKeepsTheLineMoving) {
    FifoSemaphore s(1);
    auto held = s.acquire();
    std::stop_source first_stop;
    std::optional<bool> first_got;
    std::thread first([&] { first_got = s.acquire(first_stop.get_token()).has_value(); });
    wait_for_line(s, 1);
    bool second_got = false;
    std::thread second([&] { second_got = s.acquire(std::stop_token()).has_value(); });
    wait_for_line(s, 2);

    first_stop.request_stop();  // the first in line leaves while the permit is still held
    first.join();
    EXPECT_EQ(first_got, false);
    EXPECT_EQ(s.waiting(), 1u);
    held.reset();  // the one behind it is served, not blocked by the ticket that left
    second.join();
    EXPECT_TRUE(second_got);
    // The permit came back: it can be taken again at once.
    std::stop_source never;
    EXPECT_TRUE(s.acquire(never.get_token()).has_value());
}

TEST(GpuPermit, TheProcessWidePermitIsASinglePermit) {
    auto held = background_gpu_permit();
    std::atomic<bool> got{false};
    std::jthread other([&](std::stop_token stop) {
        auto permit = background_gpu_permit(stop);
        got = permit.has_value();
    });
    wait_for_line(background_gpu_semaphore(), 1);
    EXPECT_FALSE(got.load());
    BackgroundGpuPermit moved = std::move(held);  // moving does not return it
    EXPECT_EQ(background_gpu_semaphore().waiting(), 1u);
    moved.reset();
    other.join();
    EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace vantorel::gpu
