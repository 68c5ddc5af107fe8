// The cross-encoder re-ranker: an XLM-RoBERTa sequence classifier with one output that reads
// a query and a passage together and scores their relevance between 0 and 1. `Reranker` is
// the loaded model (one caller at a time); `RerankerHandle` is the shared handle kept for the
// life of the process: it starts empty, loads the model through its loader on the first score
// the performance profile allows, absorbs every failure (the caller keeps its previous order)
// and can drop the model when idle. Handle methods may be called from any thread; a score
// holds the model lock for its whole duration, including a load, while `is_loaded` and
// `idle_duration` read state kept beside the model and never wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "ml/compute_device.h"
#include "ml/last_use.h"
#include "ml/model_source.h"
#include "ml/text_encoder.h"
#include "ml/tokenizer/tokenizer.h"

namespace vantorel::ml {

inline constexpr std::string_view kRerankerRepo = "BAAI/bge-reranker-v2-m3";
inline constexpr size_t kRerankerMaxTokens = 512;

// A loaded cross-encoder as the handle holds it: `Reranker` in the application, scripted
// scorers in tests. Used by one caller at a time (the handle's model lock).
class RerankModel {
  public:
    virtual ~RerankModel() = default;
    // One score in [0, 1] per passage, in passage order.
    virtual Result<std::vector<float>> score(std::string_view query,
                                             std::span<const std::string> passages) = 0;
};

class Reranker final : public RerankModel {
  public:
    // From the hub (tokenizer.json, config.json, model.safetensors into `cache_dir`).
    static Result<Reranker> load(const ModelSource& source,
                                 const std::optional<std::filesystem::path>& cache_dir,
                                 bool force_cpu);
    // From a folder holding the same three files (the developer tool's loader), under `lane`
    // (by default one of this load's own).
    static Result<Reranker> from_directory(
        const std::filesystem::path& folder, bool force_cpu,
        const std::shared_ptr<LoadLane>& lane = std::make_shared<LoadLane>());

    // One score in [0, 1] per passage, in passage order; one forward pass for all of them.
    Result<std::vector<float>> score(std::string_view query,
                                     std::span<const std::string> passages) override;

    ComputeDevice device() const { return device_; }

  private:
    Reranker() = default;
    static Result<Reranker> build(const std::filesystem::path& tokenizer,
                                  const std::filesystem::path& config,
                                  const std::filesystem::path& weights, bool force_cpu);

    std::unique_ptr<Tokenizer> tokenizer_;
    std::unique_ptr<TextEncoder> encoder_;
    Tensor dense_w_, dense_b_, out_w_, out_b_;  // the classification head
    uint32_t pad_id_ = 1;
    ComputeDevice device_ = ComputeDevice::Cpu;
};

// Builds the model the handle holds (Reranker::load in the application; scripted models in
// tests). Called with the handle's model lock held, on the thread of the first score.
using RerankerLoader = std::function<Result<std::unique_ptr<RerankModel>>(
    const std::filesystem::path& cache_dir, bool force_cpu)>;
// Reranker::load through `source` (its hub cell, progress sink and model-load lane).
RerankerLoader default_reranker_loader(ModelSource source = ModelSource::standalone());

class RerankerHandle {
  public:
    RerankerHandle(std::filesystem::path cache_dir, bool force_cpu, std::string profile,
                   RerankerLoader loader = default_reranker_loader(),
                   std::shared_ptr<const Clock> clock = system_clock());

    void set_profile(std::string profile);
    // True exactly for the profiles "balanced" and "max".
    bool enabled_for_profile() const;
    // Nothing when disabled by the profile, when the model cannot be loaded or when scoring
    // fails (each failure logs a warning, an exception included); otherwise one score per
    // passage.
    std::optional<std::vector<float>> score(std::string_view query,
                                            std::span<const std::string> passages) const;
    // Drops the model, after the running score (if any) ends; a poisoned slot has nothing to
    // unload.
    void unload() const;
    // These two read the state kept beside the model and never wait, also while a score (or
    // its first load) runs; a poisoned slot reads as not loaded, without idle time.
    bool is_loaded() const;
    std::optional<std::chrono::steady_clock::duration> idle_duration() const;

  private:
    struct Shared {
        explicit Shared(std::shared_ptr<const Clock> clock) : last_use(std::move(clock)) {}

        std::mutex model_mutex;
        std::unique_ptr<RerankModel> model;  // guarded by model_mutex
        // guarded by model_mutex: a score or load failed abnormally while holding it; the
        // next score drops the model and loads it again.
        bool poisoned = false;
        // Whether a model is usable (present and not poisoned): written with model_mutex held
        // whenever either changes, read without it.
        std::atomic<bool> loaded{false};
        LastUse last_use;
        mutable std::mutex profile_mutex;
        std::string profile;  // guarded by profile_mutex
    };
    // With model_mutex held: the state `is_loaded` reads follows the slot.
    static void publish_loaded(Shared& shared);

    std::shared_ptr<Shared> shared_;
    std::filesystem::path cache_dir_;
    bool force_cpu_;
    RerankerLoader loader_;
};

}  // namespace vantorel::ml
