// The task runtime: named long-running tasks on std::jthread with stop tokens, a blocking
// pool for CPU-heavy or blocking work, and a low-priority pool for background work, plus
// sleeps and waits that wake when a stop is requested. `TaskRuntime` is owned by the
// application; all its methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vantorel {

// Sleeps for `d` unless a stop is requested first. Returns false when woken by the stop.
bool sleep_for(std::stop_token stop, std::chrono::nanoseconds d);

// Waits on `cv` (with `lock` held) until `pred` holds, a stop is requested or `d` passes.
// Returns pred().
template <typename Pred>
bool wait_for(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
              std::stop_token stop, std::chrono::nanoseconds d, Pred pred) {
    return cv.wait_for(lock, stop, d, pred);
}

// A fixed set of worker threads taking jobs in order. Jobs queued when the pool is destroyed
// still run before the threads end. A background pool's threads run at background priority
// (core/thread_priority.h) from their start.
class ThreadPool {
  public:
    enum class Priority { Normal, Background };

    ThreadPool(std::string name, size_t threads, Priority priority = Priority::Normal);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> job);

    // Runs fn on the pool; the future carries its result or exception.
    template <typename F>
    auto submit(F fn) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

    size_t size() const { return threads_.size(); }
    // True when the calling thread is one of this pool's workers.
    bool is_current_thread() const;
    const std::string& name() const { return name_; }

  private:
    void worker(size_t index);

    const std::string name_;
    const Priority priority_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    std::vector<std::thread> threads_;
};

// A named long-running task. Dropping the handle does not stop the task; the runtime keeps it.
class TaskHandle {
  public:
    TaskHandle() = default;
    void request_stop() const;
    bool finished() const;
    const std::string& name() const;

  private:
    friend class TaskRuntime;
    struct State;
    explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

class TaskRuntime {
  public:
    struct Options {
        size_t blocking_threads = 0;    // 0: the number of cores, at least 2
        size_t background_threads = 0;  // 0: half the cores, at least 1
    };

    explicit TaskRuntime(Options options);
    TaskRuntime();
    ~TaskRuntime();  // stops and joins every task, then the pools
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Starts a named task on its own thread; its body should return soon after `stop` fires.
    TaskHandle spawn(std::string name, std::function<void(std::stop_token)> body);

    // Requests stop of every task and waits for them to end.
    void shutdown();

    ThreadPool& blocking() { return *blocking_; }
    ThreadPool& background() { return *background_; }

    // Names of the tasks still running.
    std::vector<std::string> running_tasks() const;

  private:
    std::unique_ptr<ThreadPool> blocking_;
    std::unique_ptr<ThreadPool> background_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::shared_ptr<TaskHandle::State>, std::jthread>> tasks_;  // guarded
};

}  // namespace vantorel
