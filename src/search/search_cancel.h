// The cancel token of a search in flight: a shared flag, false when made, that the search
// command raises when a newer search replaces this one. Copies share the one flag; raising and
// checking are relaxed atomic operations, safe from any thread (late visibility only delays
// the stop).
#pragma once

#include <atomic>
#include <memory>

namespace vantorel::search {

class SearchCancel {
  public:
    SearchCancel() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void raise() const { flag_->store(true, std::memory_order_relaxed); }
    bool is_raised() const { return flag_->load(std::memory_order_relaxed); }

    // True when both tokens share one flag.
    bool operator==(const SearchCancel& other) const { return flag_ == other.flag_; }

  private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace vantorel::search
