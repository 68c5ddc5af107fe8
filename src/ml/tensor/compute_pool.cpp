#include "ml/tensor/compute_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/system_info.h"
#include "core/thread_priority.h"

namespace vantorel::ml {

namespace {

thread_local bool t_in_parallel = false;
std::atomic<uint64_t> g_regions_run{0};

// How long an idle worker (and a caller waiting for its parts) polls before it sleeps. A
// decoding step runs hundreds of small products back to back, each a few tens of
// microseconds long: a wake-up per product would cost more than the product itself. The
// bound keeps an idle process from holding the cores.
constexpr auto kSpin = std::chrono::microseconds(200);

// Polls `ready` with pause instructions for up to kSpin; true as soon as it holds.
template <typename F>
bool spin_until(F&& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() >= deadline) return ready();
    }
}

// The most threads a region runs on: the processors the process may run on when the pool
// starts, not the machine's. Under a narrowed affinity mask, workers beyond it would only
// preempt the caller (each region wakes every worker, which then polls for kSpin).
int capacity() {
    static const int n = std::max(1, static_cast<int>(usable_cpu_count()));
    return n;
}

std::atomic<int>& thread_setting() {
    static std::atomic<int> threads{capacity()};
    return threads;
}

// One parallel region, owned by the calling thread's stack frame. Parts are claimed through
// `next`; `seats` bounds how many workers join; the caller waits for `done`. `demand` is the
// caller's foreground demand (a model lock it holds for background work), which the parts
// carry on whatever thread runs them.
struct Region {
    const std::function<void(int64_t, int64_t)>* fn = nullptr;
    const ForegroundDemand* demand = nullptr;
    int64_t n = 0, part = 0;
    int parts = 0;
    std::atomic<int> next{0};
    std::atomic<int> seats{0};
    std::atomic<int> done{0};
    std::atomic<bool> caller_sleeping{false};

    bool has_parts() const { return next.load(std::memory_order_relaxed) < parts; }
    bool urgent() const { return demand != nullptr && demand->waiting(); }

    // Runs parts until none is left.
    void work() {
        ForegroundDemand::Hold hold(demand);
        for (;;) {
            const int p = next.fetch_add(1, std::memory_order_relaxed);
            if (p >= parts) return;
            const int64_t b = p * part, e = std::min(n, b + part);
            (*fn)(b, e);
            // seq_cst pairs with the caller's store of caller_sleeping: either the caller
            // sees the last part done, or the last finisher sees it asleep and wakes it.
            if (done.fetch_add(1) + 1 == parts && caller_sleeping.load()) done.notify_one();
        }
    }
};

// Where a caller publishes its region to the workers. A worker counts itself in `users`
// before it reads `region`, and the caller withdraws the region and waits for `users` to
// drop to zero before its frame (and the region) goes away; the slots themselves live as
// long as the pool, so no worker ever touches a region that is gone.
struct alignas(64) Slot {
    std::atomic<bool> taken{false};
    std::atomic<Region*> region{nullptr};
    std::atomic<int> users{0};
};

// Callers beyond this many at once run their ranges inline.
constexpr int kSlots = 16;

class Pool;
// The background pool once it exists; the normal workers look into it for urgent regions.
std::atomic<Pool*> g_background_pool{nullptr};

// Two pools of the same size: the normal one, and one whose workers run at background
// priority for calls made on background threads. While a foreground thread waits for what a
// background caller holds, the normal workers also take the unclaimed parts of that caller's
// regions on the background pool.
class Pool {
  public:
    explicit Pool(bool background) : background_(background) {
        const int workers = capacity() - 1;
        for (int i = 0; i < workers; ++i)
            threads_.emplace_back([this] {
                if (background_) enter_background_priority();
                loop();
            });
    }
    ~Pool() {
        stopping_.store(true);
        epoch_.fetch_add(1);
        epoch_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Runs `region` with up to `helpers` workers, the caller working too when `caller_works`;
    // false when every slot was taken and the caller must run the range itself.
    bool run(Region& region, int helpers, bool caller_works) {
        Slot* slot = nullptr;
        for (Slot& s : slots_) {
            bool expected = false;
            if (!s.taken.load(std::memory_order_relaxed) &&
                s.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                slot = &s;
                break;
            }
        }
        if (slot == nullptr) return false;
        region.seats.store(helpers, std::memory_order_relaxed);
        slot->region.store(&region);
        wake();

        if (caller_works) {
            t_in_parallel = true;
            region.work();
            t_in_parallel = false;
        }
        const auto all_done = [&] { return region.done.load() == region.parts; };
        if (!spin_until(all_done)) {
            region.caller_sleeping.store(true);
            for (int d = region.done.load(); d != region.parts; d = region.done.load())
                region.done.wait(d);
        }
        slot->region.store(nullptr);
        while (slot->users.load() != 0) _mm_pause();
        slot->taken.store(false, std::memory_order_release);
        return true;
    }

    int workers() const { return static_cast<int>(threads_.size()); }

    // Makes the workers look at the slots again.
    void wake() {
        // A worker that saw the old epoch rescans the slots; one that went to sleep on it
        // is woken (seq_cst pairs with the worker's count in sleepers_).
        epoch_.fetch_add(1);
        if (sleepers_.load() > 0) epoch_.notify_all();
    }

    // Joins every published region that still has parts and either a seat or, with
    // `urgent_only`, a foreground thread waiting for its caller; true when it found one.
    bool scan(bool urgent_only) {
        bool found = false;
        for (Slot& s : slots_) {
            if (s.region.load(std::memory_order_relaxed) == nullptr) continue;
            s.users.fetch_add(1);
            Region* r = s.region.load();
            if (r != nullptr && r->has_parts() &&
                (urgent_only ? r->urgent()
                             : r->seats.fetch_sub(1, std::memory_order_relaxed) > 0)) {
                r->work();
                found = true;
            }
            s.users.fetch_sub(1, std::memory_order_release);
        }
        return found;
    }

  private:
    bool scan_all() {
        bool found = scan(false);
        if (!background_) {
            if (Pool* bg = g_background_pool.load(std::memory_order_acquire))
                found = bg->scan(true) || found;
        }
        return found;
    }

    void loop() {
        t_in_parallel = true;
        uint32_t seen = epoch_.load();
        while (!stopping_.load(std::memory_order_relaxed)) {
            if (scan_all()) continue;
            // Nothing to do: poll the epoch for a while, then sleep until it changes.
            const auto changed = [&] { return epoch_.load(std::memory_order_acquire) != seen; };
            if (!spin_until(changed)) {
                sleepers_.fetch_add(1);
                epoch_.wait(seen);
                sleepers_.fetch_sub(1);
            }
            seen = epoch_.load();
        }
    }

    const bool background_;
    std::array<Slot, kSlots> slots_;
    std::atomic<uint32_t> epoch_{0};  // bumped whenever a region is published
    std::atomic<int> sleepers_{0};    // workers blocked in epoch_.wait
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

Pool& normal_pool() {
    static Pool p(false);
    return p;
}

// Workers inherit the priority of the thread that starts them: the normal ones are started
// before the first thread lowers its own.
[[maybe_unused]] const bool g_normal_pool_setup = [] {
    set_normal_priority_setup([] { normal_pool(); });
    return true;
}();

Pool& background_pool() {
    static Pool& p = []() -> Pool& {
        static Pool bg(true);
        // A foreground thread that starts to wait wakes the normal workers, which then take
        // the waiting-for caller's unclaimed parts here.
        ForegroundDemand::set_listener([] { normal_pool().wake(); });
        g_background_pool.store(&bg, std::memory_order_release);
        return bg;
    }();
    return p;
}

}  // namespace

void set_compute_threads(int threads) {
    thread_setting().store(std::max(1, threads));
}

int compute_threads() {
    return std::min(thread_setting().load(), capacity());
}

bool in_parallel_part() {
    return t_in_parallel;
}

uint64_t parallel_regions_run() {
    return g_regions_run.load(std::memory_order_relaxed);
}

void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn,
                  int parts_per_thread) {
    if (n <= 0) return;
    grain = std::max<int64_t>(1, grain);
    const int threads = std::min(compute_threads(), normal_pool().workers() + 1);
    // A background caller whose held resource a foreground thread waits for hands its work to
    // the normal workers and does none itself (at its priority it would be the slowest), also
    // from inside a part, where a call otherwise runs inline.
    const bool background = is_background_thread();
    const bool urgent = background && foreground_waiting();
    if (n <= grain || threads <= 1 || (t_in_parallel && !urgent)) {
        fn(0, n);
        return;
    }
    const int64_t grains = (n + grain - 1) / grain;
    const int64_t parts_wanted =
        std::min<int64_t>(grains, int64_t{std::max(1, parts_per_thread)} * threads);
    Region region;
    region.fn = &fn;
    region.n = n;
    region.part = (grains + parts_wanted - 1) / parts_wanted * grain;
    region.parts = static_cast<int>((n + region.part - 1) / region.part);
    region.demand = ForegroundDemand::current();
    Pool& pool = background && !urgent ? background_pool() : normal_pool();
    const int helpers =
        urgent ? std::min(pool.workers(), region.parts) : std::min(threads - 1, region.parts - 1);
    if (pool.run(region, helpers, !urgent))
        g_regions_run.fetch_add(1, std::memory_order_relaxed);
    else
        fn(0, n);
}

}  // namespace vantorel::ml
