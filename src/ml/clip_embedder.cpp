// GCC 12 at -O2 reports a false free-nonheap-object where the packaged tasks of the
// asynchronous wrappers destroy their result; the warning's location is inside the standard
// headers, so it is switched off for the whole file.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include "ml/clip_embedder.h"

#include <algorithm>

#include "core/file_io.h"
#include "core/json.h"
#include "core/logging.h"
#include "ml/image_decoder.h"
#include "ml/load_gate.h"
#include "ml/model_download.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tensor/ops.h"

namespace vantorel::ml {

namespace {

constexpr const char* kClipEmbedderLogTarget = "app_lib::ml";
constexpr uint64_t kMaxConfigBytes = 16u << 20;
// Pickle checkpoints can run arbitrary code when read, so they are never loaded.
constexpr const char* kPickleRefused =
    "only safetensors weights are loaded; PyTorch pickle checkpoints (pytorch_model.bin) are "
    "refused because reading them can run code";

// Wraps the values as a 1 x n row for l2_normalize and copies the result out. Text and image
// features both leave the embedder through here, so the dot product of two embeddings is their
// cosine similarity.
std::vector<float> normalized(std::vector<float> v) {
    const Tensor t = l2_normalize(Tensor::from_f32({1, static_cast<int64_t>(v.size())}, v));
    return std::vector<float>(t.f32(), t.f32() + t.numel());
}

}  // namespace

// With limit 77, a sequence of 100 ids becomes its first 76 and the last one. A limit of 0 returns
// the ids unchanged, which also keeps limit - 1 from wrapping around.
std::vector<uint32_t> clip_fit_tokens(std::span<const uint32_t> ids, size_t limit) {
    if (ids.size() <= limit || limit == 0) return {ids.begin(), ids.end()};
    std::vector<uint32_t> out(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(limit - 1));
    out.push_back(ids.back());
    return out;
}

size_t clip_feature_position(std::span<const uint32_t> ids, std::optional<uint32_t> end_of_text) {
    if (end_of_text) {
        const auto it = std::find(ids.begin(), ids.end(), *end_of_text);
        if (it != ids.end()) return static_cast<size_t>(it - ids.begin());
    }
    // Reached when the tokenizer has no end marker or the sequence lacks it. Among equal largest
    // ids the first wins, and an empty sequence gives 0, which text_features then refuses.
    return static_cast<size_t>(std::max_element(ids.begin(), ids.end()) - ids.begin());
}

Result<ClipEmbedder> ClipEmbedder::create_with(
    const ModelSource& source, const std::optional<std::filesystem::path>& cache_dir,
    bool force_cpu, const ClipConfig& config) {
    // The permit lives until the function returns, so both downloads and the building of the model
    // happen while it is held.
    LoadPermit permit = source.lane->acquire(kLoadLabelClip);
    const DeviceChoice choice = select_device(force_cpu);
    VLOG_INFO(kClipEmbedderLogTarget, "Loading CLIP model: {} on {}", kClipRepo,
              device_name(choice.device));
    VANTOREL_ASSIGN_OR_RETURN(auto client, source.client(cache_dir));
    VLOG_INFO(kClipEmbedderLogTarget, "[clip] hf api built");
    const RepoRef repo{std::string(kClipRepo), RepoType::Model, std::string(kClipRevision)};
    auto weights = source.fetch(repo, std::string(kClipWeightsFile), model_download::kKeyClip);
    if (!weights.ok())
        return std::move(weights)
            .error()
            .context(kPickleRefused)
            .context("Failed to download CLIP weights");
    VLOG_INFO(kClipEmbedderLogTarget, "[clip] weights resolved: {}", weights->string());
    auto tokenizer = client->get(repo, "tokenizer.json", source.stop);
    if (!tokenizer.ok())
        return std::move(tokenizer).error().context("Failed to download CLIP tokenizer");
    VLOG_INFO(kClipEmbedderLogTarget, "[clip] tokenizer resolved");
    VANTOREL_ASSIGN_OR_RETURN(ClipEmbedder e, load_files(config, *weights, *tokenizer));
    e.device_info_ = make_device_info(choice, 1, force_cpu);
    e.cache_dir_ = cache_dir;
    e.force_cpu_ = force_cpu;
    // The captures are copies, because the loader runs long after the arguments of this call are
    // gone. It calls this same function, which gives the reloaded embedder a loader of its own.
    e.loader_ = [source, cache_dir, force_cpu, config] {
        return create_with(source, cache_dir, force_cpu, config);
    };
    return e;
}

Result<ClipEmbedder> ClipEmbedder::from_directory(const std::filesystem::path& folder,
                                                  bool force_cpu,
                                                  const std::shared_ptr<LoadLane>& lane) {
    LoadPermit permit = lane->acquire(kLoadLabelClip);
    const DeviceChoice choice = select_device(force_cpu);
    VLOG_INFO(kClipEmbedderLogTarget, "Loading CLIP model: {} on {}", folder.string(),
              device_name(choice.device));
    std::error_code ec;
    const auto weights = folder / std::string(kClipWeightsFile);
    const auto tokenizer = folder / "tokenizer.json";
    if (!std::filesystem::is_regular_file(weights, ec))
        return make_error("{}: no {} ({})", folder.string(), kClipWeightsFile, kPickleRefused);
    if (!std::filesystem::is_regular_file(tokenizer, ec))
        return make_error("{}: no tokenizer.json", folder.string());
    // The published sizes stand when there is no config.json. A file that exists but is too large
    // or does not parse fails the load and does not fall back to them.
    ClipConfig config = ClipConfig::vit_b_32();
    const auto config_path = folder / "config.json";
    if (std::filesystem::exists(config_path, ec)) {
        VANTOREL_ASSIGN_OR_RETURN(
            std::string text, read_file_bounded(config_path, kMaxConfigBytes, FinalLink::Follow));
        VANTOREL_ASSIGN_OR_RETURN(Json j, parse_json(text, "config.json"));
        VANTOREL_ASSIGN_OR_RETURN(config, parse_clip_config(j));
    }
    VANTOREL_ASSIGN_OR_RETURN(ClipEmbedder e, load_files(config, weights, tokenizer));
    e.device_info_ = make_device_info(choice, 1, force_cpu);
    e.force_cpu_ = force_cpu;
    // A reload passes no lane, so the default argument makes it a fresh one.
    e.loader_ = [folder, force_cpu] { return from_directory(folder, force_cpu); };
    return e;
}

// Shared by both ways of loading. The embedder is assembled after the weights, the model and the
// tokenizer have all succeeded, so an error never leaves one half filled.
Result<ClipEmbedder> ClipEmbedder::load_files(const ClipConfig& config,
                                              const std::filesystem::path& weights_path,
                                              const std::filesystem::path& tokenizer_path) {
    auto weights = SafetensorsFile::open(weights_path);
    if (!weights.ok()) {
        VLOG_WARN(kClipEmbedderLogTarget,
                  "[clip] safetensors load failed; PyTorch checkpoints are not loaded");
        return std::move(weights).error().context(kPickleRefused);
    }
    VLOG_INFO(kClipEmbedderLogTarget, "[clip] varbuilder ready");
    VANTOREL_ASSIGN_OR_RETURN(ClipModel model, ClipModel::load(config, *weights));
    VLOG_INFO(kClipEmbedderLogTarget, "[clip] model constructed");
    auto tok = Tokenizer::from_file(tokenizer_path);
    if (!tok.ok()) return tok.error().context("Failed to load CLIP tokenizer");
    ClipEmbedder e;
    // Looked up before tok is moved into the embedder. A vocabulary without the marker leaves this
    // empty, and clip_feature_position then falls back to the largest id.
    e.end_of_text_ = tok->token_to_id("<|endoftext|>");
    e.model_ = std::make_unique<const ClipModel>(std::move(model));
    e.tokenizer_ = std::make_unique<const Tokenizer>(std::move(*tok));
    VLOG_INFO(kClipEmbedderLogTarget, "[clip] CLIP model loaded ({} dims)", config.projection_dim);
    return e;
}

Result<std::vector<uint32_t>> ClipEmbedder::text_tokens(std::string_view text) const {
    auto enc = tokenizer_->encode(text, true);
    if (!enc.ok()) return enc.error().context("CLIP tokenization failed");
    if (enc->ids.empty()) return make_error("CLIP tokenization failed: the text gave no tokens");
    return clip_fit_tokens(enc->ids, static_cast<size_t>(model_->config().text_positions));
}

Result<std::vector<float>> ClipEmbedder::embed_text(std::string_view text) const {
    VANTOREL_ASSIGN_OR_RETURN(std::vector<uint32_t> ids, text_tokens(text));
    // The position is looked up in the shortened ids, not the full encoding: with 100 tokens, a
    // limit of 77 and the marker last, it is 76.
    VANTOREL_ASSIGN_OR_RETURN(std::vector<float> feature,
                              model_->text_features(ids, clip_feature_position(ids, end_of_text_)));
    return normalized(std::move(feature));
}

Result<std::vector<float>> ClipEmbedder::embed_image(const std::filesystem::path& path) const {
    auto image = decode_image_file(path);
    if (!image.ok()) return std::move(image).error().context("Failed to open image");
    return embed_pixels(clip_preprocess(*image, model_->config().image_size));
}

std::vector<Result<std::vector<float>>> ClipEmbedder::embed_images(
    std::span<const std::filesystem::path> paths) const {
    const auto n = static_cast<int64_t>(paths.size());
    // Each slot starts as an error and is replaced either by its decode failure or by the outcome
    // of the model pass.
    std::vector<Result<std::vector<float>>> out(paths.size(), Error("not embedded"));
    // The spans passed to the model point into these buffers, so they must stay in place until the
    // batch call is done.
    std::vector<std::vector<float>> pixels(paths.size());
    parallel_for(n, 1, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) {
            // Index k is handled by one thread alone, so the writes to out[k] and pixels[k] need
            // no lock.
            const auto k = static_cast<size_t>(i);
            auto image = decode_image_file(paths[k]);
            if (!image.ok()) {
                out[k] = std::move(image).error().context("Failed to open image");
                continue;
            }
            pixels[k] = clip_preprocess(*image, model_->config().image_size);
        }
    });
    std::vector<size_t> decoded;
    std::vector<std::span<const float>> images;
    for (size_t i = 0; i < paths.size(); ++i) {
        // An empty buffer marks a file that failed to decode. If the second of three files fails,
        // decoded is {0, 2} and the second feature goes back to slot 2.
        if (pixels[i].empty()) continue;
        decoded.push_back(i);
        images.emplace_back(pixels[i]);
    }
    if (images.empty()) return out;
    auto features = model_->image_features_batch(images);
    // A failed pass is reported for the whole batch: every decoded file gets the same error, while
    // the others keep their own.
    for (size_t j = 0; j < decoded.size(); ++j) {
        if (features.ok())
            out[decoded[j]] = normalized(std::move((*features)[j]));
        else
            out[decoded[j]] = features.error();
    }
    return out;
}

Result<std::vector<float>> ClipEmbedder::embed_pixels(std::span<const float> pixels) const {
    VANTOREL_ASSIGN_OR_RETURN(std::vector<float> feature, model_->image_features(pixels));
    return normalized(std::move(feature));
}

// ---- handle -----------------------------------------------------------------------------

ClipEmbedderHandle::ClipEmbedderHandle(ClipEmbedder embedder, std::shared_ptr<const Clock> clock)
    : slot_(std::make_shared<Slot>()),
      last_use_(std::make_shared<LastUse>(std::move(clock))),
      loader_(embedder.loader()),
      cache_dir_(embedder.cache_dir()),
      force_cpu_(embedder.force_cpu()) {
    // The initialisers have already copied the loader and settings, so the embedder can be moved
    // from here, and the handle can still reload when the slot is empty.
    slot_->model.emplace(std::move(embedder));
    slot_->loaded = true;
    last_use_->mark_used();
}

template <typename T>
Result<T> ClipEmbedderHandle::with_model(
    const std::function<Result<T>(const ClipEmbedder&)>& fn) const {
    // Marked on arrival, before any waiting, so idle time counts from the start of the call.
    mark_used();
    // Foreground callers already waiting for the model go first.
    slot_->demand.yield_to_waiters();
    // Trying first means that a Wait is registered just when the lock is taken by someone else.
    // Its scope ends as soon as the lock is obtained.
    std::unique_lock<std::mutex> lock(slot_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        ForegroundDemand::Wait wait(slot_->demand);
        lock.lock();
    }
    // Declared after the lock, so it is destroyed before the mutex is released.
    ForegroundDemand::Hold hold(&slot_->demand);
    // Reloading under the mutex lets callers that queued meanwhile find the model in place and
    // skip the load. A failed reload leaves the slot empty, so the next call tries again.
    if (!slot_->model) {
        if (!loader_) return make_error("CLIP lazy reload after unload failed: no loader");
        auto reloaded = loader_();
        if (!reloaded.ok())
            return std::move(reloaded).error().context("CLIP lazy reload after unload failed");
        slot_->model.emplace(std::move(*reloaded));
        slot_->loaded = true;
    }
    try {
        return fn(*slot_->model);
    } catch (const std::exception& e) {
        // The model is immutable, so it stays usable after a failed call.
        return make_error("CLIP embedding failed: {}", e.what());
    }
}

Result<std::vector<float>> ClipEmbedderHandle::embed_text(std::string_view text) const {
    return with_model<std::vector<float>>(
        [&](const ClipEmbedder& e) { return e.embed_text(text); });
}

Result<std::vector<float>> ClipEmbedderHandle::embed_image(
    const std::filesystem::path& path) const {
    return with_model<std::vector<float>>(
        [&](const ClipEmbedder& e) { return e.embed_image(path); });
}

Result<std::vector<Result<std::vector<float>>>> ClipEmbedderHandle::embed_images(
    std::span<const std::filesystem::path> paths) const {
    return with_model<std::vector<Result<std::vector<float>>>>(
        [&](const ClipEmbedder& e) -> Result<std::vector<Result<std::vector<float>>>> {
            return e.embed_images(paths);
        });
}

PendingResult<std::vector<float>> ClipEmbedderHandle::embed_text_async(TaskRuntime& runtime,
                                                                       std::string text) const {
    // The task owns a copy of the text and of the handle. That copy shares the slot, so the task
    // keeps the model's state alive even if the caller drops its handle.
    return PendingResult<std::vector<float>>(runtime.blocking().submit(
        [handle = *this, t = std::move(text)] { return handle.embed_text(t); }));
}

PendingResult<std::vector<float>> ClipEmbedderHandle::embed_image_async(
    TaskRuntime& runtime, std::filesystem::path path) const {
    return PendingResult<std::vector<float>>(runtime.background().submit(
        [handle = *this, p = std::move(path)] { return handle.embed_image(p); }));
}

PendingResult<std::vector<Result<std::vector<float>>>> ClipEmbedderHandle::embed_images_async(
    TaskRuntime& runtime, std::vector<std::filesystem::path> paths) const {
    return PendingResult<std::vector<Result<std::vector<float>>>>(runtime.background().submit(
        [handle = *this, p = std::move(paths)] { return handle.embed_images(p); }));
}

void ClipEmbedderHandle::unload() const {
    // Declared outside the locked block so that it is destroyed after the mutex is released.
    // Taking the mutex waits for a running call to finish, copies of the handle see the empty slot
    // too, and a second unload merely swaps two empty values.
    std::optional<ClipEmbedder> dropped;
    {
        std::lock_guard<std::mutex> lock(slot_->mutex);
        dropped.swap(slot_->model);
        slot_->loaded = false;
    }
    // `dropped` frees the model here, outside the lock.
}

}  // namespace vantorel::ml
