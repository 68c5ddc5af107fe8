/*
 * Runs work in two ways: pool workers take queued jobs in order, and a named task gets a thread of
 * its own. A task's State is shared by its thread, its handles and the runtime's list, so a stop
 * requested through a handle or by shutdown() reaches the token the body was given. The finished
 * flag in it lets a later spawn() join and drop the ended thread. The TaskRuntime destructor joins
 * the tasks before its pool members are destroyed, so a task may still post jobs while it winds
 * down.
 */
#include "core/task_runtime.h"

#include <pthread.h>

#include <atomic>

#include "core/logging.h"
#include "core/system_info.h"
#include "core/thread_priority.h"

namespace vantorel {

namespace {
// The pool whose worker is the calling thread, if any.
thread_local const ThreadPool* t_pool = nullptr;
}  // namespace

// Nothing ever notifies the local condition variable, so only the stop token or the timeout ends
// the wait. A stop requested beforehand returns false at once.
bool sleep_for(std::stop_token stop, std::chrono::nanoseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [&] { return stop.stop_requested(); });
}

ThreadPool::ThreadPool(std::string name, size_t threads, Priority priority)
    : name_(std::move(name)), priority_(priority) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    // Workers start running inside this loop. The mutex, queue and flag they use are declared
    // before threads_ and so are already constructed.
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { worker(i); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so that a worker which has just found nothing to do cannot miss the
        // notification before it blocks.
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

bool ThreadPool::is_current_thread() const {
    return t_pool == this;
}

void ThreadPool::worker(size_t index) {
    // Linux accepts at most 15 characters and refuses a longer name outright, so
    // "background-12345" is cut to "background-1234".
    std::string thread_name = (name_ + "-" + std::to_string(index)).substr(0, 15);
    pthread_setname_np(pthread_self(), thread_name.c_str());
    t_pool = this;
    if (priority_ == Priority::Background) enter_background_priority();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // An empty queue here means the pool is stopping. While jobs remain, stopping_ alone
            // does not end the worker, which is how the queue drains.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The job runs without the lock, so it may post to this pool. An exception leaving the
        // thread function would terminate the process; one from submit() goes into its future
        // instead.
        try {
            job();
        } catch (const std::exception& e) {
            VLOG_ERROR("app_lib::runtime", "job on pool {} failed: {}", name_, e.what());
        } catch (...) {
            VLOG_ERROR("app_lib::runtime", "job on pool {} failed", name_);
        }
    }
}

struct TaskHandle::State {
    std::string name;
    std::stop_source stop;
    std::atomic<bool> finished{false};
};

void TaskHandle::request_stop() const {
    if (state_) state_->stop.request_stop();
}

bool TaskHandle::finished() const {
    // A default-constructed handle has no state and counts as finished.
    return !state_ || state_->finished.load();
}

const std::string& TaskHandle::name() const {
    static const std::string empty;
    return state_ ? state_->name : empty;
}

TaskRuntime::TaskRuntime() : TaskRuntime(Options{}) {}

TaskRuntime::TaskRuntime(Options options) {
    // The cores this process may run on, not the machine's.
    const size_t cores = usable_cpu_count();
    // With 8 cores the defaults are 8 blocking and 4 background threads; with 1 core they are 2
    // and 1.
    size_t blocking =
        options.blocking_threads ? options.blocking_threads : std::max<size_t>(2, cores);
    size_t background =
        options.background_threads ? options.background_threads : std::max<size_t>(1, cores / 2);
    blocking_ = std::make_unique<ThreadPool>("blocking", blocking);
    background_ =
        std::make_unique<ThreadPool>("background", background, ThreadPool::Priority::Background);
}

TaskRuntime::~TaskRuntime() {
    shutdown();
}

TaskHandle TaskRuntime::spawn(std::string name, std::function<void(std::stop_token)> body) {
    auto state = std::make_shared<TaskHandle::State>();
    state->name = name;
    // The body gets the token of the state's own stop source, which handles can reach; the
    // jthread's token is ignored.
    std::stop_token token = state->stop.get_token();
    std::jthread thread([state, token, body = std::move(body)](std::stop_token) {
        pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
        try {
            body(token);
        } catch (const std::exception& e) {
            VLOG_ERROR("app_lib::runtime", "task {} failed: {}", state->name, e.what());
        } catch (...) {
            VLOG_ERROR("app_lib::runtime", "task {} failed", state->name);
        }
        state->finished.store(true);
    });
    std::lock_guard lock(mutex_);
    // Forget tasks that have ended so a long-lived runtime does not accumulate them.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->first->finished.load()) {
            // The flag is the last thing a task sets, so this join under the lock is brief.
            it->second.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
    tasks_.emplace_back(state, std::move(thread));
    return TaskHandle(state);
}

void TaskRuntime::shutdown() {
    // The list is moved out so that the joins happen without the mutex, which a task needs if it
    // calls spawn() or running_tasks() while ending. A repeated call finds an empty list.
    std::vector<std::pair<std::shared_ptr<TaskHandle::State>, std::jthread>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    // All stops go out before the first join, so the tasks wind down side by side.
    for (auto& [state, thread] : tasks) state->stop.request_stop();
    for (auto& [state, thread] : tasks)
        if (thread.joinable()) thread.join();
}

std::vector<std::string> TaskRuntime::running_tasks() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [state, thread] : tasks_)
        if (!state->finished.load()) out.push_back(state->name);
    return out;
}

}  // namespace vantorel
