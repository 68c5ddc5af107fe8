// Runs a piece of a command body on the application's blocking pool and waits for it, so the
// command's own thread is not held by long reads or computation: inline when the handle has
// no runtime (tests that start none). A throw inside becomes an error of `prefix` followed by
// the exception's text. Called by command bodies; never from a blocking worker itself.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "core/panic.h"
#include "core/result.h"

namespace vantorel {

template <typename F>
auto on_blocking_pool(const AppHandle& app, std::string_view prefix, F work) -> decltype(work()) {
    if (!app.runtime) return work();
    auto done = app.runtime->blocking().submit(std::move(work));
    try {
        return done.get();
    } catch (...) {
        return Error(std::string(prefix) + panic_message(std::current_exception()));
    }
}

}  // namespace vantorel
