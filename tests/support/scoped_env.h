// An environment variable set (or unset) for one scope, its old value put back at the end.
// Tests only: the environment is process-wide, so no other thread may read it meanwhile.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace vantorel::testing {

class ScopedEnv {
  public:
    // Sets `name` to `value`, or unsets it when `value` is none.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace vantorel::testing
