// The model-load lane: one process-wide lock that makes every model load run after the
// other, logging how long each load waited for the lane and how long it held it. Any thread
// of the blocking pool may acquire it; a permit is released on the thread that took it.
#pragma once

#include <chrono>
#include <mutex>
#include <string_view>

namespace vantorel::ml {

// Labels of the loaders that take the lane.
inline constexpr std::string_view kLoadLabelTextEmbedder = "text embedder";
inline constexpr std::string_view kLoadLabelCustomTextEmbedder = "custom text embedder";
inline constexpr std::string_view kLoadLabelClip = "CLIP";
inline constexpr std::string_view kLoadLabelCaptioner = "image captioner";
inline constexpr std::string_view kLoadLabelReranker = "reranker";
inline constexpr std::string_view kLoadLabelLanguageModel = "language model";

class LoadPermit;

namespace load_gate {
// Blocks until the lane is free and returns its permit; never fails. `label` must be static
// text (one of the kLoadLabel constants).
LoadPermit acquire(std::string_view label);
// Whether a load has ended by an exception while it held the lane.
bool lane_poisoned();
}  // namespace load_gate

// Proof that the holder owns the lane. Dropping it logs the hold time and frees the lane;
// a permit dropped while an exception unwinds marks the lane poisoned for the rest of the
// process (later holders only get a warning). Move-only; not shareable between threads.
class LoadPermit {
  public:
    LoadPermit(LoadPermit&& other) noexcept;
    LoadPermit& operator=(LoadPermit&&) = delete;
    LoadPermit(const LoadPermit&) = delete;
    LoadPermit& operator=(const LoadPermit&) = delete;
    ~LoadPermit();

    std::string_view label() const { return label_; }
    std::chrono::steady_clock::time_point started() const { return started_; }

  private:
    friend LoadPermit load_gate::acquire(std::string_view label);
    LoadPermit(std::string_view label, std::unique_lock<std::mutex> lane);

    std::string_view label_;  // static text
    std::unique_lock<std::mutex> lane_;
    std::chrono::steady_clock::time_point started_;
    int uncaught_at_start_;
};

}  // namespace vantorel::ml
