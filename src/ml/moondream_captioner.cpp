#include "ml/moondream_captioner.h"

#include <fmt/format.h>

#include <exception>

#include "core/logging.h"
#include "ml/caption_text.h"
#include "ml/image_decoder.h"
#include "ml/load_gate.h"
#include "ml/model_download.h"
#include "ml/tensor/gguf.h"

namespace vantorel::ml {

namespace {

constexpr const char* kMoondreamCaptionerLogTarget = "app_lib::ml";

}  // namespace

Result<uint32_t> sample_argmax(const Tensor& logits) {
    if (logits.rank() != 2 || logits.dim(0) != 1 || logits.dim(1) == 0)
        return make_error("logits must be [1, vocabulary], got {}", shape_string(logits.shape()));
    return static_cast<uint32_t>(argmax_rows(logits.to_f32()).front());
}

Result<std::vector<uint32_t>> greedy_tokens(uint32_t first, uint32_t stop, size_t limit,
                                            const NextToken& next) {
    std::vector<uint32_t> out;
    out.reserve(limit);
    uint32_t token = first;
    while (out.size() < limit && token != stop) {
        out.push_back(token);
        VANTOREL_ASSIGN_OR_RETURN(token, next(token));
    }
    return out;
}

Result<Tensor> caption_pixels(const std::filesystem::path& image, int64_t size) {
    auto decoded = decode_image_file(image);
    if (!decoded.ok())
        return std::move(decoded).error().context(fmt::format("open image: {}", image.string()));
    const auto side = static_cast<uint32_t>(size);
    const RgbImage rgb = resize_triangle(*decoded, side, side);
    if (rgb.pixels.size() != static_cast<size_t>(size * size * 3))
        return make_error("open image: {}: the picture has no pixels", image.string());
    Tensor t = Tensor::empty(DType::F32, {1, 3, size, size});
    float* dst = t.mutable_f32();
    const int64_t plane = size * size;
    for (int64_t i = 0; i < plane; ++i)
        for (int64_t c = 0; c < 3; ++c)
            dst[c * plane + i] =
                (static_cast<float>(rgb.pixels[static_cast<size_t>(i * 3 + c)]) / 255.0f - 0.5f) *
                2.0f;
    return t;
}

// ---- captioner ----------------------------------------------------------------------------

MoondreamCaptioner::MoondreamCaptioner(MoondreamCaptioner&&) noexcept = default;
MoondreamCaptioner& MoondreamCaptioner::operator=(MoondreamCaptioner&&) noexcept = default;
MoondreamCaptioner::~MoondreamCaptioner() = default;

Result<MoondreamCaptioner> MoondreamCaptioner::create_with(
    const ModelSource& source, const MoondreamRepos& repos,
    const std::optional<std::filesystem::path>& cache_dir, bool force_cpu) {
    LoadPermit permit = source.lane->acquire(kLoadLabelCaptioner);
    if (cache_dir) {
        std::error_code ignored;  // a folder that cannot be made fails the download instead
        std::filesystem::create_directories(*cache_dir, ignored);
    }
    VANTOREL_ASSIGN_OR_RETURN(auto client, source.client(cache_dir));
    const RepoRef gguf_repo{repos.gguf, RepoType::Model, std::string(kDefaultRevision)};
    auto gguf =
        source.fetch(gguf_repo, std::string(kMoondreamGgufFile), model_download::kKeyCaptioner);
    if (!gguf.ok())
        return std::move(gguf).error().context(
            fmt::format("download moondream q4_0 GGUF ({})", repos.gguf));
    const RepoRef tokenizer_repo{repos.tokenizer, RepoType::Model, std::string(kDefaultRevision)};
    auto tokenizer = client->get(tokenizer_repo, std::string(kMoondreamTokenizerFile), source.stop);
    if (!tokenizer.ok())
        return std::move(tokenizer).error().context("download moondream tokenizer.json");
    VANTOREL_ASSIGN_OR_RETURN(MoondreamCaptioner c, load_files(*gguf, *tokenizer, force_cpu));
    c.cache_dir_ = cache_dir;
    return c;
}

Result<MoondreamCaptioner> MoondreamCaptioner::from_files(const std::filesystem::path& gguf,
                                                          const std::filesystem::path& tokenizer,
                                                          bool force_cpu,
                                                          const std::shared_ptr<LoadLane>& lane) {
    LoadPermit permit = lane->acquire(kLoadLabelCaptioner);
    return load_files(gguf, tokenizer, force_cpu);
}

Result<MoondreamCaptioner> MoondreamCaptioner::load_files(const std::filesystem::path& gguf,
                                                          const std::filesystem::path& tokenizer,
                                                          bool force_cpu) {
    auto tok = Tokenizer::from_file(tokenizer);
    if (!tok.ok()) return tok.error().context("moondream tokenizer");
    // Every tensor runs on the tensor layer's CPU kernels; the choice is kept for the logs.
    const DeviceChoice choice = select_device(force_cpu);
    auto file = GgufFile::open(gguf);
    if (!file.ok()) return file.error().context("moondream GGUF VarBuilder");
    auto shared = std::make_shared<const GgufFile>(std::move(*file));
    auto config = moondream_config_from_gguf(*shared);
    if (!config.ok()) return config.error().context("moondream Model::new");
    auto model = MoondreamModel::load(shared, *config);
    if (!model.ok()) return model.error().context("moondream Model::new");
    MoondreamCaptioner c;
    c.model_ = std::make_unique<MoondreamModel>(std::move(*model));
    c.tokenizer_ = std::make_unique<Tokenizer>(std::move(*tok));
    c.device_ = choice.device;
    c.force_cpu_ = force_cpu;
    VLOG_INFO(kMoondreamCaptionerLogTarget, "Moondream (q4_0 GGUF) loaded on {}",
              device_debug_name(c.device_));
    return c;
}

Result<Tensor> MoondreamCaptioner::encode_image(const Tensor& pixels) const {
    return model_->encode_image(pixels);
}

Result<std::vector<uint32_t>> MoondreamCaptioner::prompt_ids() const {
    auto enc = tokenizer_->encode(kCaptionPrompt, false);
    if (!enc.ok()) return enc.error().context("moondream tokenize prompt");
    return enc->ids;
}

Result<Tensor> MoondreamCaptioner::prefill(const Tensor& image_embeds) {
    const MoondreamConfig& c = model_->config();
    VANTOREL_ASSIGN_OR_RETURN(std::vector<uint32_t> prompt, prompt_ids());
    const int64_t context = 1 + image_embeds.dim(0) + static_cast<int64_t>(prompt.size()) +
                            static_cast<int64_t>(kCaptionMaxTokens);
    VANTOREL_TRY(model_->reset(context));
    const uint32_t start = c.endoftext_token;
    VANTOREL_ASSIGN_OR_RETURN(Tensor bos,
                              model_->embed_tokens(std::span<const uint32_t>(&start, 1)));
    VANTOREL_ASSIGN_OR_RETURN(Tensor text, model_->embed_tokens(prompt));
    // The start token, then the picture, then the prompt.
    const Tensor parts[] = {bos, image_embeds.contiguous(), text};
    VANTOREL_ASSIGN_OR_RETURN(Tensor x, concat(parts, 0));
    return model_->decode(x);
}

Result<std::vector<uint32_t>> MoondreamCaptioner::generate(const Tensor& image_embeds) {
    VANTOREL_ASSIGN_OR_RETURN(Tensor logits, prefill(image_embeds));
    VANTOREL_ASSIGN_OR_RETURN(uint32_t first, sample_argmax(logits));
    return greedy_tokens(first, model_->config().endoftext_token, kCaptionMaxTokens,
                         [this](uint32_t token) -> Result<uint32_t> {
                             VANTOREL_ASSIGN_OR_RETURN(
                                 Tensor x,
                                 model_->embed_tokens(std::span<const uint32_t>(&token, 1)));
                             VANTOREL_ASSIGN_OR_RETURN(Tensor l, model_->decode(x));
                             return sample_argmax(l);
                         });
}

Result<std::vector<Tensor>> MoondreamCaptioner::logits_for(const Tensor& image_embeds,
                                                           const std::vector<uint32_t>& tokens) {
    std::vector<Tensor> out;
    VANTOREL_ASSIGN_OR_RETURN(Tensor logits, prefill(image_embeds));
    out.push_back(logits);
    for (uint32_t token : tokens) {
        VANTOREL_ASSIGN_OR_RETURN(Tensor x,
                                  model_->embed_tokens(std::span<const uint32_t>(&token, 1)));
        VANTOREL_ASSIGN_OR_RETURN(logits, model_->decode(x));
        out.push_back(logits);
    }
    return out;
}

Result<std::string> MoondreamCaptioner::caption(const std::filesystem::path& image) {
    VANTOREL_ASSIGN_OR_RETURN(Tensor pixels, caption_pixels(image, model_->config().image_size));
    VANTOREL_ASSIGN_OR_RETURN(Tensor embeds, model_->encode_image(pixels));
    VANTOREL_ASSIGN_OR_RETURN(std::vector<uint32_t> ids, generate(embeds));
    return finish_caption(tokenizer_->decode(ids, true));
}

// ---- handle -------------------------------------------------------------------------------

MoondreamCaptionerHandle::MoondreamCaptionerHandle(Loader loader,
                                                   std::optional<std::filesystem::path> cache_dir,
                                                   bool force_cpu)
    : cache_dir_(std::move(cache_dir)),
      force_cpu_(force_cpu),
      loader_(std::move(loader)),
      slot_(std::make_shared<Slot>()),
      last_use_(std::make_shared<LastUse>()) {}

MoondreamCaptionerHandle::MoondreamCaptionerHandle(MoondreamCaptioner captioner, ModelSource source)
    : MoondreamCaptionerHandle(nullptr, captioner.cache_dir(), captioner.force_cpu()) {
    const auto dir = cache_dir_;
    const bool cpu = force_cpu_;
    loader_ = [source = std::move(source), dir, cpu] {
        return MoondreamCaptioner::create_with(source, MoondreamRepos{}, dir, cpu);
    };
    slot_->model.emplace(std::move(captioner));
    slot_->has_model = true;
    mark_used();
}

MoondreamCaptionerHandle MoondreamCaptionerHandle::empty(
    std::optional<std::filesystem::path> cache_dir, bool force_cpu, ModelSource source) {
    auto dir = cache_dir;
    return MoondreamCaptionerHandle(
        [source = std::move(source), dir, force_cpu] {
            return MoondreamCaptioner::create_with(source, MoondreamRepos{}, dir, force_cpu);
        },
        std::move(cache_dir), force_cpu);
}

MoondreamCaptionerHandle MoondreamCaptionerHandle::empty_with(Loader loader) {
    return MoondreamCaptionerHandle(std::move(loader), std::nullopt, false);
}

Result<std::string> MoondreamCaptionerHandle::caption_locked(
    const std::filesystem::path& image) const {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    try {
        if (!slot_->model) {
            auto loaded = loader_();
            if (!loaded.ok())
                return std::move(loaded).error().context(
                    "Moondream lazy reload after unload failed");
            slot_->model.emplace(std::move(*loaded));
            slot_->has_model = true;
        }
        return slot_->model->caption(image);
    } catch (const std::exception& e) {
        // The model's cache may be half-written; the next caption resets it.
        return make_error("captioning failed abnormally: {}", e.what());
    }
}

Result<std::string> MoondreamCaptionerHandle::caption(const std::filesystem::path& image) const {
    mark_used();
    // Linux has no per-call autorelease pool; the tensor layer frees its temporaries itself.
    return caption_locked(image);
}

std::future<Result<std::string>> MoondreamCaptionerHandle::caption_async(
    TaskRuntime& runtime, std::filesystem::path image) const {
    mark_used();
    return runtime.blocking().submit(
        [handle = *this, path = std::move(image)] { return handle.caption_locked(path); });
}

void MoondreamCaptionerHandle::unload() const {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    slot_->model.reset();
    slot_->has_model = false;
}

bool MoondreamCaptionerHandle::loaded() const {
    return slot_->has_model.load();
}

void MoondreamCaptionerHandle::mark_used() const {
    std::lock_guard<std::mutex> lock(last_use_->mutex);
    last_use_->at = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::duration> MoondreamCaptionerHandle::idle_duration() const {
    if (!loaded()) return std::nullopt;
    std::lock_guard<std::mutex> lock(last_use_->mutex);
    if (!last_use_->at) return std::nullopt;
    return std::chrono::steady_clock::now() - *last_use_->at;
}

}  // namespace vantorel::ml
