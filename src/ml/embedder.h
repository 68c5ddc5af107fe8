// The text embedder: a BERT or XLM-RoBERTa sentence-embedding model that turns texts into
// unit-length vectors (mean or CLS pooling), loaded from the model hub (the default
// multilingual MiniLM model) or from a custom model folder with an optional conventions file
// "vantorel_embedder.json". `Embedder` is the loaded model (its const members may run on
// several threads at once, the others need it alone); `EmbedderHandle` is the cheaply copied
// handle the rest of the system keeps, which orders all use of one model (foreground callers
// in turn, background readers beside them, writers alone) and offers asynchronous wrappers on
// the task runtime's pools.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/panic.h"
#include "core/result.h"
#include "core/task_runtime.h"
#include "core/thread_priority.h"
#include "ml/compute_device.h"
#include "ml/model_source.h"
#include "ml/tensor/tensor.h"
#include "ml/text_encoder.h"
#include "ml/tokenizer/tokenizer.h"

namespace vantorel::ml {

inline constexpr std::string_view kDefaultEmbedderRepo =
    "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";
inline constexpr size_t kDefaultEmbedderDimension = 384;
inline constexpr std::string_view kEmbedderConventionsFile = "vantorel_embedder.json";
inline constexpr std::string_view kEmbedMaxTokensVariable = "VANTOREL_EMBED_MAX_TOKENS";

enum class Pooling { Mean, Cls };

struct EmbedConventions {
    std::string query_prefix;
    std::string passage_prefix;
    Pooling pooling = Pooling::Mean;
};

// The conventions file: every key optional, other keys ignored, values of another JSON type
// ignored; a "pooling" string other than "mean" or "cls" is an error.
Result<EmbedConventions> parse_embed_conventions(std::string_view json_text);

// The default truncation length: the variable's unsigned decimal value (a leading '+' is
// accepted), 224 when it is absent, not a number or 0; capped at the position limit, at least 1.
size_t embed_max_tokens(const char* variable_value, size_t position_limit);

// Batch size by device: CUDA 64, Metal 16 (64 above 12,288 MB of memory), CPU 8.
size_t embed_batch_size_for(ComputeDevice device, uint64_t total_ram_mb);

// Whether an error text means the GPU ran out of memory (lower-cased: "out of memory",
// "oom", "alloc", or both "cuda" and "memory").
bool is_out_of_memory_error(const Error& error);

// The batching policy of `Embedder::embed_batch`, apart from the model: consecutive chunks of
// the batch size read at entry; on a GPU out-of-memory failure the stored size is halved and
// the chunk retried in halves, and a failing half falls back to one text at a time on the CPU.
using ChunkEmbedFn =
    std::function<Result<std::vector<std::vector<float>>>(std::span<const std::string>)>;
using SingleEmbedFn = std::function<Result<std::vector<float>>(const std::string&)>;
Result<std::vector<std::vector<float>>> embed_in_chunks(std::span<const std::string> texts,
                                                        size_t& batch_size, bool on_gpu,
                                                        const ChunkEmbedFn& chunk,
                                                        const SingleEmbedFn& single_cpu);

class Embedder {
  public:
    // The default model from the hub (config, tokeniser and weights into `cache_dir`), under
    // the source's lane.
    static Result<Embedder> create_with(const ModelSource& source,
                                        const std::optional<std::filesystem::path>& cache_dir,
                                        bool force_cpu);
    // A custom model folder holding config.json, tokenizer.json and model.safetensors, under
    // `lane` (by default one of this load's own).
    static Result<Embedder> from_directory(
        const std::filesystem::path& folder, bool force_cpu,
        const std::shared_ptr<LoadLane>& lane = std::make_shared<LoadLane>());
    // The common loader.
    static Result<Embedder> load_from_files(const std::filesystem::path& config_path,
                                            const std::filesystem::path& tokenizer_path,
                                            const std::filesystem::path& weights_path,
                                            size_t dimension, DeviceChoice device, bool force_cpu,
                                            std::optional<std::string> fallback_reason,
                                            size_t batch_size, bool default_truncation);

    // Passages (the passage prefix is prepended), in batches; one vector per text, in order.
    Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts);
    // Passages (prefixed) in one forward pass: embed_batch's work for at most one batch on
    // the CPU, where no retry can change the model. The const members only read the model
    // and may run on several threads at once.
    Result<std::vector<std::vector<float>>> embed_passages(
        std::span<const std::string> texts) const;
    // One query (the query prefix is prepended).
    Result<std::vector<float>> embed(std::string_view query) const;
    // One forward pass for texts that are already prefixed.
    Result<std::vector<std::vector<float>>> embed_texts(std::span<const std::string> texts) const;
    // texts × tokens matrices of ids, types and mask → last hidden states.
    Result<Tensor> forward(std::span<const uint32_t> ids, std::span<const uint32_t> type_ids,
                           std::span<const uint32_t> mask, int64_t batch, int64_t length) const;
    // Pooled and L2-normalised vectors [texts, hidden].
    static Result<Tensor> pool(Pooling pooling, const Tensor& hidden,
                               std::span<const uint32_t> mask);
    // The per-text CPU fallback of embed_batch.
    Result<std::vector<float>> embed_single_cpu(const std::string& text) const;

    const DeviceInfo& device_info() const { return device_info_; }
    size_t dimension() const { return dimension_; }
    size_t batch_size() const { return batch_size_; }
    const EmbedConventions& conventions() const { return conventions_; }
    void set_conventions(EmbedConventions c) { conventions_ = std::move(c); }
    const Tokenizer& tokenizer() const { return *tokenizer_; }

  private:
    Embedder() = default;
    // `texts` with the passage prefix, in `storage` when there is one.
    std::span<const std::string> with_passage_prefix(std::span<const std::string> texts,
                                                     std::vector<std::string>& storage) const;

    std::unique_ptr<Tokenizer> tokenizer_;
    std::unique_ptr<TextEncoder> encoder_;
    ComputeDevice device_ = ComputeDevice::Cpu;
    EmbedConventions conventions_;
    DeviceInfo device_info_;
    size_t dimension_ = 0;
    size_t batch_size_ = 8;  // only decreases (halving on GPU out of memory)
};

// The result of an asynchronous call: get() waits and turns a task that never completed
// (its pool shut down, or it threw) into an error.
template <typename T>
class PendingResult {
  public:
    explicit PendingResult(std::future<Result<T>> f) : future_(std::move(f)) {}
    Result<T> get() {
        try {
            return future_.get();
        } catch (const std::exception& e) {
            return make_error("embedding task on the blocking pool failed to join: {}", e.what());
        }
    }

  private:
    std::future<Result<T>> future_;
};

class EmbedderHandle {
  public:
    explicit EmbedderHandle(Embedder embedder);

    // The device facts at the time the handle was made.
    const DeviceInfo& device_info() const { return device_info_; }
    size_t dimension() const { return dimension_; }

    // Blocking. A query holds the model for the whole call; a batch takes it once per chunk
    // of the model's batch size, so that a query waits for one chunk at most. A query never
    // waits for a batch on a background thread (on the CPU), which only reads the model and
    // runs beside it.
    Result<std::vector<float>> embed(std::string_view query) const;
    Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) const;

    // Runs fn(Embedder&) -> Result<T> with the model to itself: no other call is inside. An
    // exception thrown inside poisons the handle: this call and every later one fail, the
    // model is never used again. A foreground caller that has to wait counts as the model's
    // foreground demand, so that background compute holding it moves to normal priority.
    template <typename F>
    auto with_model(F&& fn) const -> decltype(fn(std::declval<Embedder&>()));

    // Runs fn(const Embedder&) -> Result<T>, which only reads the model. From a background
    // thread it is a reader: it waits only for with_model callers and keeps no one waiting,
    // so that a foreground caller never waits for work crawling at background priority;
    // readers and one other caller share the model (its const members are thread-safe).
    // From any other thread it waits for every caller but readers, as one of the
    // foreground callers, which take the model in turn. Exceptions poison as in with_model.
    template <typename F>
    auto with_model_read(F&& fn) const -> decltype(fn(std::declval<const Embedder&>()));

    // A query on the blocking pool at normal priority.
    PendingResult<std::vector<float>> embed_async(TaskRuntime& runtime, std::string query) const;
    // Passages on the background pool, whose threads run at background priority.
    PendingResult<std::vector<std::vector<float>>> embed_batch_async(
        TaskRuntime& runtime, std::vector<std::string> texts) const;

  private:
    enum class Access {
        Exclusive,   // with_model: alone
        Turn,        // with_model_read off the background: one at a time, readers beside
        Background,  // with_model_read on a background thread: a reader
    };
    struct Shared {
        explicit Shared(Embedder e) : embedder(std::move(e)) {}
        std::mutex mutex;
        std::condition_variable changed;  // any of the counts below went down
        bool exclusive = false;           // guarded by mutex: a with_model caller is inside
        bool turn = false;                // guarded by mutex: a Turn caller is inside
        int readers = 0;                  // guarded by mutex: Background callers inside
        int exclusive_waiting = 0;        // guarded by mutex: with_model callers waiting
        bool poisoned = false;            // guarded by mutex: a call failed abnormally while inside
        // Written only by an Exclusive caller (alone inside); read by any caller inside.
        Embedder embedder;
        ForegroundDemand demand;  // foreground callers waiting to come in
    };
    // Waits until `access` may come in and takes it; false (nothing taken) when poisoned.
    bool enter(Access access) const;
    // Gives `access` back; `poison` marks the model as never to be used again.
    void leave(Access access, bool poison) const;
    template <typename R, typename F>
    R run_inside(Access access, F&& fn) const;

    std::shared_ptr<Shared> shared_;
    DeviceInfo device_info_;  // copied at construction
    size_t dimension_ = 0;
};

template <typename R, typename F>
R EmbedderHandle::run_inside(Access access, F&& fn) const {
    if (!enter(access)) return make_error("Lock error: poisoned lock: another task failed inside");
    struct Leave {
        const EmbedderHandle* handle;
        Access access;
        bool poison = false;
        ~Leave() { handle->leave(access, poison); }
    } leave{this, access};
    // A reader keeps no one waiting, so it carries no demand (nor an outer one).
    ForegroundDemand::Hold hold(access == Access::Background ? nullptr : &shared_->demand);
    try {
        return fn(shared_->embedder);
    } catch (...) {
        // The model may be half-updated: never use it again.
        leave.poison = true;
        return make_error("embedding failed abnormally: {}",
                          panic_message(std::current_exception()));
    }
}

template <typename F>
auto EmbedderHandle::with_model(F&& fn) const -> decltype(fn(std::declval<Embedder&>())) {
    using R = decltype(fn(std::declval<Embedder&>()));
    return run_inside<R>(Access::Exclusive, [&](Embedder& e) { return fn(e); });
}

template <typename F>
auto EmbedderHandle::with_model_read(F&& fn) const
    -> decltype(fn(std::declval<const Embedder&>())) {
    using R = decltype(fn(std::declval<const Embedder&>()));
    return run_inside<R>(is_background_thread() ? Access::Background : Access::Turn,
                         [&](const Embedder& e) { return fn(e); });
}

}  // namespace vantorel::ml
