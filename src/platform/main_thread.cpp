#include "platform/main_thread.h"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace vantorel {

namespace {
std::atomic<std::thread::id> g_main_id{};

gboolean run_job(gpointer data) {
    auto* job = static_cast<std::function<void()>*>(data);
    (*job)();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
}
}  // namespace

void mark_main_thread() {
    g_main_id.store(std::this_thread::get_id());
}

bool on_main_thread() {
    return g_main_id.load() == std::this_thread::get_id();
}

void post_to_main(std::function<void()> job) {
    // An idle source of default priority: sources of equal priority run in the order they were
    // attached, so posted jobs keep their order. GLib owns the job until free_job runs.
    auto owned = std::make_unique<std::function<void()>>(std::move(job));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_job, owned.release(), free_job);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> job) {
    auto owned = std::make_unique<std::function<void()>>(std::move(job));
    GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(source, run_job, owned.release(), free_job);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace vantorel
