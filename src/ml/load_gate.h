// The model-load lane: one lock that makes every model load of the application run after the
// other (two loads at once would hold both models' peak memory), logging how long each load
// waited for the lane and how long it held it. The application's shared state owns one lane
// and hands it to every loader through its `ModelSource`; a test makes its own. Any thread of
// the blocking pool may acquire it; a permit is released on the thread that took it.
#pragma once

#include <atomic>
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

class LoadLane {
  public:
    LoadLane() = default;
    LoadLane(const LoadLane&) = delete;
    LoadLane& operator=(const LoadLane&) = delete;

    // Blocks until the lane is free and returns its permit; never fails. `label` must be
    // static text (one of the kLoadLabel constants). The lane must outlive the permit.
    LoadPermit acquire(std::string_view label);
    // Whether a load has ended by an exception while it held the lane.
    bool poisoned() const { return poisoned_.load(); }

  private:
    friend class LoadPermit;
    std::mutex mutex_;  // guards no data: holding it is the permission to load
    std::atomic<bool> poisoned_{false};
};

// Proof that the holder owns the lane. Dropping it logs the hold time and frees the lane;
// a permit dropped while an exception unwinds marks the lane poisoned for good (later holders
// only get a warning). Move-only; not shareable between threads.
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
    friend class LoadLane;
    LoadPermit(LoadLane& lane, std::string_view label, std::unique_lock<std::mutex> lock);

    LoadLane* lane_;
    std::string_view label_;  // static text
    std::unique_lock<std::mutex> lock_;
    std::chrono::steady_clock::time_point started_;
    int uncaught_at_start_;
};

}  // namespace vantorel::ml
