// The cancel token of one generation: a shared flag, clear when made, set once and never
// reset. Copies share the flag; any thread may set it, and the generating thread reads it
// before each prefill slice and each generated token (one atomic load).
#pragma once

#include <atomic>
#include <memory>

namespace vantorel::llm {

class LlmCancel {
  public:
    LlmCancel() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const { flag_->store(true); }
    bool is_cancelled() const { return flag_->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace vantorel::llm
