// Hand-off of work to the GTK main thread, which alone may touch GTK and WebKit objects.
// `post_to_main` queues a job (jobs run in the order they were posted); `run_on_main` runs a
// job there and waits for its result, or runs it at once when called on the main thread.
// `mark_main_thread` is called once by the thread that runs the GTK main loop.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace vantorel {

void mark_main_thread();
bool on_main_thread();
void post_to_main(std::function<void()> job);
// Runs `job` on the main thread once `delay` has passed.
void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> job);

template <typename F>
auto run_on_main(F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    post_to_main([task] { (*task)(); });
    return future.get();
}

}  // namespace vantorel
