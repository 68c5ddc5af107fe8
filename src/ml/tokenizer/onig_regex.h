// A compiled Oniguruma regular expression over UTF-8 text, owning its regex_t. Searching is
// const and safe from several threads at once (each search uses its own match region).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vantorel::ml {

class OnigRegex {
  public:
    // Compiles `pattern` with Oniguruma's default (Unicode-aware) syntax.
    static Result<OnigRegex> compile(std::string_view pattern);

    // Every non-overlapping match, left to right, as byte ranges. After an empty match the
    // search resumes one character later, so the walk always ends.
    std::vector<std::pair<size_t, size_t>> find_all(std::string_view text) const;

    const std::string& pattern() const { return pattern_; }

  private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
    std::string pattern_;
};

}  // namespace vantorel::ml
