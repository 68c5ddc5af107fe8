// The image captioner: one-sentence descriptions of pictures from the Moondream2
// vision-language model (q4_0 GGUF) with greedy decoding of a fixed prompt, cleaned up by
// caption_text. `MoondreamCaptioner` is the loaded model (one caption at a time: captioning
// resets and fills the decoder cache); `MoondreamCaptionerHandle` is the cheaply copied
// handle of the model slots, which may start empty, loads on first use, can be unloaded when
// idle and serialises captions behind its lock. Handles may be used from any thread; all
// model work is blocking and belongs on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/task_runtime.h"
#include "ml/compute_device.h"
#include "ml/model_source.h"
#include "ml/moondream_model.h"
#include "ml/tensor/tensor.h"
#include "ml/tokenizer/tokenizer.h"

namespace vantorel::ml {

// Where the files come from. The repositories are settings; these are the published ones.
struct MoondreamRepos {
    std::string gguf = "santiagomed/candle-moondream";  // the q4_0 GGUF conversion
    std::string tokenizer = "vikhyatk/moondream2";      // the model's own repository
};
inline constexpr std::string_view kMoondreamGgufFile = "model-q4_0.gguf";
inline constexpr std::string_view kMoondreamTokenizerFile = "tokenizer.json";

inline constexpr std::string_view kCaptionPrompt =
    "\n\nQuestion: Describe this image in one sentence.\n\nAnswer:";
inline constexpr size_t kCaptionMaxTokens = 80;

// The id with the highest logit of logits [1, vocab] (the first one on ties).
Result<uint32_t> sample_argmax(const Tensor& logits);

// The generation loop: starting from `first`, appends tokens until the stop token comes or
// `limit` tokens were appended; `next` runs the decoder on the token just appended and
// returns the following one (the token computed after the last appended one is discarded).
using NextToken = std::function<Result<uint32_t>(uint32_t)>;
Result<std::vector<uint32_t>> greedy_tokens(uint32_t first, uint32_t stop, size_t limit,
                                            const NextToken& next);

// The picture as the vision encoder takes it: decoded by its extension, resized to exactly
// size x size with the triangle filter, [1, 3, size, size] with values (v / 255 - 0.5) * 2.
// Failure: "open image: {path}: {cause}".
Result<Tensor> caption_pixels(const std::filesystem::path& image, int64_t size);

class MoondreamCaptioner {
  public:
    // The model from the hub through the download cache (the source's model-load lane is held
    // for the whole load).
    static Result<MoondreamCaptioner> create_with(
        const ModelSource& source, const MoondreamRepos& repos,
        const std::optional<std::filesystem::path>& cache_dir, bool force_cpu);
    // The model from local files, under `lane` (by default one of this load's own).
    static Result<MoondreamCaptioner> from_files(
        const std::filesystem::path& gguf, const std::filesystem::path& tokenizer, bool force_cpu,
        const std::shared_ptr<LoadLane>& lane = std::make_shared<LoadLane>());

    MoondreamCaptioner(MoondreamCaptioner&&) noexcept;
    MoondreamCaptioner& operator=(MoondreamCaptioner&&) noexcept;
    ~MoondreamCaptioner();

    // The cleaned caption of an image file, or an error (a junk caption is one).
    Result<std::string> caption(const std::filesystem::path& image);

    // The steps of caption, for tests and tools: image embeddings of a pixel tensor, the
    // prompt's token ids, and the generated ids for image embeddings (which reset the cache).
    Result<Tensor> encode_image(const Tensor& pixels) const;
    Result<std::vector<uint32_t>> prompt_ids() const;
    Result<std::vector<uint32_t>> generate(const Tensor& image_embeds);
    // The decoder's logits after the prompt and after each of the given tokens.
    Result<std::vector<Tensor>> logits_for(const Tensor& image_embeds,
                                           const std::vector<uint32_t>& tokens);

    MoondreamModel& model() { return *model_; }
    const Tokenizer& tokenizer() const { return *tokenizer_; }
    ComputeDevice device() const { return device_; }
    const std::optional<std::filesystem::path>& cache_dir() const { return cache_dir_; }
    bool force_cpu() const { return force_cpu_; }

  private:
    MoondreamCaptioner() = default;
    static Result<MoondreamCaptioner> load_files(const std::filesystem::path& gguf,
                                                 const std::filesystem::path& tokenizer,
                                                 bool force_cpu);
    Result<Tensor> prefill(const Tensor& image_embeds);

    std::unique_ptr<MoondreamModel> model_;
    std::unique_ptr<Tokenizer> tokenizer_;
    ComputeDevice device_ = ComputeDevice::Cpu;
    std::optional<std::filesystem::path> cache_dir_;
    bool force_cpu_ = false;
};

class MoondreamCaptionerHandle {
  public:
    // Makes a model for an empty slot; the default loads from the hub.
    using Loader = std::function<Result<MoondreamCaptioner>()>;

    // A loaded model, last use now; after an unload it loads again from the hub through
    // `source`.
    explicit MoondreamCaptionerHandle(MoondreamCaptioner captioner,
                                      ModelSource source = ModelSource::standalone());
    // An empty slot and no last use: the model loads from the hub through `source` on the
    // first caption.
    static MoondreamCaptionerHandle empty(std::optional<std::filesystem::path> cache_dir,
                                          bool force_cpu, ModelSource source);
    // The same with a loader of one's own (local files, tests).
    static MoondreamCaptionerHandle empty_with(Loader loader);

    // Marks use, loads the model when the slot is empty, captions while holding the slot.
    Result<std::string> caption(const std::filesystem::path& image) const;
    // Marks use, then does the same on the runtime's blocking pool.
    std::future<Result<std::string>> caption_async(TaskRuntime& runtime,
                                                   std::filesystem::path image) const;

    // Drops the model (its memory is released); the next caption loads it again.
    void unload() const;
    bool loaded() const;
    void mark_used() const;
    // Time since the last use; none while the slot is empty or before any use.
    std::optional<std::chrono::steady_clock::duration> idle_duration() const;

  private:
    struct Slot {
        std::mutex mutex;
        std::optional<MoondreamCaptioner> model;  // guarded by mutex
        std::atomic<bool> has_model{false};       // mirrors `model`, for readers that must not wait
    };
    struct LastUse {
        std::mutex mutex;
        std::optional<std::chrono::steady_clock::time_point> at;  // guarded by mutex
    };
    MoondreamCaptionerHandle(Loader loader, std::optional<std::filesystem::path> cache_dir,
                             bool force_cpu);
    Result<std::string> caption_locked(const std::filesystem::path& image) const;

    std::optional<std::filesystem::path> cache_dir_;
    bool force_cpu_ = false;
    Loader loader_;
    std::shared_ptr<Slot> slot_;
    std::shared_ptr<LastUse> last_use_;
};

}  // namespace vantorel::ml
