// The image-text embedder: maps texts and image files into one space of unit vectors in which
// a text and a picture of the same thing lie close. `ClipEmbedder` is the loaded model
// (immutable; one call at a time through its handle). `ClipEmbedderHandle` is the cheaply
// copied handle the rest of the system keeps: it serialises all use of the model behind one
// lock, can drop the model when idle and loads it again on the next use (holding that lock,
// so concurrent callers wait for one reload), and offers asynchronous wrappers on the task
// runtime's pools. Weights are read only from safetensors files.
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

#include "core/result.h"
#include "core/task_runtime.h"
#include "core/thread_priority.h"
#include "ml/clip_model.h"
#include "ml/compute_device.h"
#include "ml/embedder.h"
#include "ml/last_use.h"
#include "ml/model_source.h"
#include "ml/tokenizer/tokenizer.h"

namespace vantorel::ml {

inline constexpr std::string_view kClipRepo = "openai/clip-vit-base-patch32";
inline constexpr std::string_view kClipRevision = "refs/pr/15";
inline constexpr std::string_view kClipWeightsFile = "model.safetensors";

// The token ids the text tower reads for an encoding of `ids`: at most `limit`; a longer
// sequence keeps its first limit − 1 ids and then its last one (the end-of-text marker, where
// the text feature is read).
std::vector<uint32_t> clip_fit_tokens(std::span<const uint32_t> ids, size_t limit);
// Where the text feature is read: the first end-of-text id, else the largest id (the
// published vocabulary puts the end marker last).
size_t clip_feature_position(std::span<const uint32_t> ids, std::optional<uint32_t> end_of_text);

class ClipEmbedder;
using ClipLoader = std::function<Result<ClipEmbedder>()>;

class ClipEmbedder {
  public:
    // The published model from the hub at its fixed revision (the application gives the
    // published configuration, ClipConfig::vit_b_32(); tests others), under the source's lane.
    static Result<ClipEmbedder> create_with(const ModelSource& source,
                                            const std::optional<std::filesystem::path>& cache_dir,
                                            bool force_cpu, const ClipConfig& config);
    // A folder holding model.safetensors and tokenizer.json, and config.json unless the model
    // has the published configuration; under `lane` (by default one of this load's own).
    static Result<ClipEmbedder> from_directory(
        const std::filesystem::path& folder, bool force_cpu,
        const std::shared_ptr<LoadLane>& lane = std::make_shared<LoadLane>());

    Result<std::vector<float>> embed_text(std::string_view text) const;
    Result<std::vector<float>> embed_image(const std::filesystem::path& path) const;
    // Several image files in one pass of the vision tower (a back-fill has them in hand; the
    // products run far better on several images than on one). One result per path, in order;
    // a file that cannot be opened or decoded fails alone, with the error embed_image gives.
    // The files are decoded in parallel.
    std::vector<Result<std::vector<float>>> embed_images(
        std::span<const std::filesystem::path> paths) const;
    // The vision tower on an already preprocessed image (see clip_preprocess).
    Result<std::vector<float>> embed_pixels(std::span<const float> pixels) const;
    // The ids the text tower reads for `text`.
    Result<std::vector<uint32_t>> text_tokens(std::string_view text) const;

    size_t dimension() const { return static_cast<size_t>(model_->config().projection_dim); }
    const DeviceInfo& device_info() const { return device_info_; }
    const std::optional<std::filesystem::path>& cache_dir() const { return cache_dir_; }
    bool force_cpu() const { return force_cpu_; }
    // Loads this model again the way it was loaded (the handle's lazy reload).
    const ClipLoader& loader() const { return loader_; }

  private:
    ClipEmbedder() = default;
    static Result<ClipEmbedder> load_files(const ClipConfig& config,
                                           const std::filesystem::path& weights,
                                           const std::filesystem::path& tokenizer);

    std::unique_ptr<const ClipModel> model_;
    std::unique_ptr<const Tokenizer> tokenizer_;
    std::optional<uint32_t> end_of_text_;
    DeviceInfo device_info_;
    std::optional<std::filesystem::path> cache_dir_;
    bool force_cpu_ = false;
    ClipLoader loader_;
};

class ClipEmbedderHandle {
  public:
    explicit ClipEmbedderHandle(ClipEmbedder embedder,
                                std::shared_ptr<const Clock> clock = system_clock());

    const std::optional<std::filesystem::path>& cache_dir() const { return cache_dir_; }
    bool force_cpu() const { return force_cpu_; }

    // Blocking: marks the use, loads the model again when it was unloaded, and runs the call
    // under the model's lock. A foreground caller waiting for the lock moves background
    // compute holding it to normal priority (core/thread_priority.h).
    Result<std::vector<float>> embed_text(std::string_view text) const;
    Result<std::vector<float>> embed_image(const std::filesystem::path& path) const;
    // ClipEmbedder::embed_images under the same lock; the outer error is a failed reload.
    Result<std::vector<Result<std::vector<float>>>> embed_images(
        std::span<const std::filesystem::path> paths) const;

    // A query on the blocking pool at normal priority.
    PendingResult<std::vector<float>> embed_text_async(TaskRuntime& runtime,
                                                       std::string text) const;
    // An image on the background pool, whose threads run at background priority.
    PendingResult<std::vector<float>> embed_image_async(TaskRuntime& runtime,
                                                        std::filesystem::path path) const;
    PendingResult<std::vector<Result<std::vector<float>>>> embed_images_async(
        TaskRuntime& runtime, std::vector<std::filesystem::path> paths) const;

    // Drops the model and its memory; the next embed loads it again.
    void unload() const;
    bool loaded() const { return slot_->loaded.load(); }
    void mark_used() const { last_use_->mark_used(); }
    // Time since the last use; nothing while unloaded or before any use.
    std::optional<std::chrono::steady_clock::duration> idle_duration() const {
        return last_use_->idle_duration(loaded());
    }

  private:
    struct Slot {
        std::mutex mutex;
        std::optional<ClipEmbedder> model;  // guarded by mutex; empty after unload
        std::atomic<bool> loaded{false};    // mirrors model.has_value(), read without the lock
        ForegroundDemand demand;            // foreground callers waiting for mutex
    };
    template <typename T>
    Result<T> with_model(const std::function<Result<T>(const ClipEmbedder&)>& fn) const;

    std::shared_ptr<Slot> slot_;
    std::shared_ptr<LastUse> last_use_;
    ClipLoader loader_;
    std::optional<std::filesystem::path> cache_dir_;
    bool force_cpu_ = false;
};

}  // namespace vantorel::ml
