/*
 * Decides whether a console error is a tolerated refusal of a command the back end does not answer
 * yet, and finds list entries that no longer need tolerating. Both questions ask has_body_ afresh
 * at each call.
 */
#include "tools/webdriver/console_excuses.h"

#include <algorithm>
#include <array>

#include "tools/webdriver/app_page_session.h"

namespace vantorel::webdriver {

namespace {

// Every command the pages call has a body now.
constexpr std::array<std::string_view, 0> kWithoutBody = {};

}  // namespace

std::span<const std::string_view> commands_without_body() {
    return kWithoutBody;
}

// `listed` is a view: the names and their array must outlive this object.
ConsoleExcuses::ConsoleExcuses(std::function<bool(std::string_view)> has_body,
                               std::span<const std::string_view> listed)
    : has_body_(std::move(has_body)), listed_(listed) {}

std::optional<std::string> ConsoleExcuses::excused(const std::string& message) const {
    auto name = unanswered_command(message);
    // The name is tested first because the later checks dereference it. The binary search relies
    // on the list being sorted; in an unsorted one a listed name could be missed.
    if (!name || !std::binary_search(listed_.begin(), listed_.end(), *name) || has_body_(*name))
        return std::nullopt;
    return name;
}

std::vector<std::string_view> ConsoleExcuses::answered_now() const {
    std::vector<std::string_view> out;
    for (std::string_view name : listed_)
        if (has_body_(name)) out.push_back(name);
    return out;
}

}  // namespace vantorel::webdriver
