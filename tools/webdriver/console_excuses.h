// Which console errors of the pages a page test or the page benchmark lets pass: only the
// refusal "Command NAME not found" of a command on the named list of commands the pages call
// that the back end has no body for yet, and only while the running back end still lacks it.
// Any other error fails, also the refusal of a command that has a body now or is not on the
// list. Immutable after construction; any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::webdriver {

// The commands the pages call today that have no body yet, sorted. A command leaves the list
// when its body lands; a page calling a new command without a body adds it here.
std::span<const std::string_view> commands_without_body();

class ConsoleExcuses {
  public:
    // `has_body` says whether the back end under test answers a command name; `listed` is
    // the sorted list of names that may be excused.
    explicit ConsoleExcuses(std::function<bool(std::string_view)> has_body,
                            std::span<const std::string_view> listed = commands_without_body());

    // The command `message` reports as refused, when that refusal is excused.
    std::optional<std::string> excused(const std::string& message) const;

    // The listed commands that have a body by now: stale entries of the list.
    std::vector<std::string_view> answered_now() const;

  private:
    std::function<bool(std::string_view)> has_body_;
    std::span<const std::string_view> listed_;
};

}  // namespace vantorel::webdriver
