#include "ml/reranker.h"

#include <cmath>
#include <cstdio>

#include "core/file_io.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/panic.h"
#include "ml/load_gate.h"
#include "ml/model_download.h"
#include "ml/tensor/linear.h"
#include "ml/tensor/ops.h"

namespace vantorel::ml {

namespace {

constexpr const char* kRerankerLogTarget = "app_lib::ml";

}  // namespace

Result<Reranker> Reranker::load(const ModelSource& source,
                                const std::optional<std::filesystem::path>& cache_dir,
                                bool force_cpu) {
    LoadPermit permit = source.lane->acquire(kLoadLabelReranker);
    if (cache_dir) {
        std::error_code ec;
        std::filesystem::create_directories(*cache_dir, ec);  // a failure shows up below
    }
    VANTOREL_ASSIGN_OR_RETURN(auto client, source.client(cache_dir));
    const RepoRef repo{std::string(kRerankerRepo), RepoType::Model, std::string(kDefaultRevision)};
    auto tokenizer = client->get(repo, "tokenizer.json", source.stop);
    if (!tokenizer.ok()) return std::move(tokenizer).error().context("download tokenizer.json");
    auto config = client->get(repo, "config.json", source.stop);
    if (!config.ok()) return std::move(config).error().context("download config.json");
    auto weights = source.fetch(repo, "model.safetensors", model_download::kKeyReranker);
    if (!weights.ok())
        return weights.error().context("download model.safetensors");
    return build(*tokenizer, *config, *weights, force_cpu);
}

Result<Reranker> Reranker::from_directory(const std::filesystem::path& folder, bool force_cpu,
                                          const std::shared_ptr<LoadLane>& lane) {
    LoadPermit permit = lane->acquire(kLoadLabelReranker);
    return build(folder / "tokenizer.json", folder / "config.json", folder / "model.safetensors",
                 force_cpu);
}

Result<Reranker> Reranker::build(const std::filesystem::path& tokenizer_path,
                                 const std::filesystem::path& config_path,
                                 const std::filesystem::path& weights_path, bool force_cpu) {
    Reranker r;
    auto tok = Tokenizer::from_file(tokenizer_path);
    if (!tok.ok()) return tok.error().context("tokenizer");
    r.tokenizer_ = std::make_unique<Tokenizer>(std::move(*tok));
    r.pad_id_ = r.tokenizer_->token_to_id("<pad>").value_or(1);
    PaddingParams padding;
    padding.direction = Direction::Right;
    padding.pad_id = r.pad_id_;
    padding.pad_type_id = 0;
    padding.pad_token = "<pad>";
    r.tokenizer_->set_padding(padding);
    TruncationParams truncation;
    truncation.max_length = kRerankerMaxTokens;
    truncation.stride = 0;
    truncation.strategy = TruncationParams::Strategy::LongestFirst;
    truncation.direction = Direction::Right;
    if (auto s = r.tokenizer_->set_truncation(truncation); !s.ok())
        return s.error().context("tokenizer truncation");

    VANTOREL_ASSIGN_OR_RETURN(std::string text,
                              read_file_bounded(config_path, 16u << 20, FinalLink::Follow));
    VANTOREL_ASSIGN_OR_RETURN(Json cfg_json, parse_json(text, "config.json"));
    VANTOREL_ASSIGN_OR_RETURN(EncoderConfig cfg,
                              parse_encoder_config(cfg_json, EncoderFamily::XlmRoberta));
    const DeviceChoice choice = select_device(force_cpu);
    r.device_ = choice.device;
    VANTOREL_ASSIGN_OR_RETURN(SafetensorsFile weights, SafetensorsFile::open(weights_path));
    const std::string prefix =
        weights.contains("roberta.embeddings.word_embeddings.weight") ? "roberta." : "";
    VANTOREL_ASSIGN_OR_RETURN(TextEncoder encoder, TextEncoder::load(cfg, weights, prefix));
    r.encoder_ = std::make_unique<TextEncoder>(std::move(encoder));
    const int64_t h = cfg.hidden_size;
    VANTOREL_ASSIGN_OR_RETURN(r.dense_w_, load_weight(weights, "classifier.dense.weight", {h, h}));
    VANTOREL_ASSIGN_OR_RETURN(r.dense_b_, load_weight(weights, "classifier.dense.bias", {h}));
    VANTOREL_ASSIGN_OR_RETURN(r.out_w_, load_weight(weights, "classifier.out_proj.weight", {1, h}));
    VANTOREL_ASSIGN_OR_RETURN(r.out_b_, load_weight(weights, "classifier.out_proj.bias", {1}));
    VLOG_INFO(kRerankerLogTarget, "Reranker loaded: {} on {}", kRerankerRepo,
              device_name(r.device_));
    return r;
}

Result<std::vector<float>> Reranker::score(std::string_view query,
                                           std::span<const std::string> passages) {
    if (passages.empty()) return std::vector<float>{};
    std::vector<EncodeInput> pairs;
    pairs.reserve(passages.size());
    for (const auto& p : passages) pairs.push_back(EncodeInput{std::string(query), p});
    auto encoded = tokenizer_->encode_batch(pairs, true);
    if (!encoded.ok()) return encoded.error().context("tokenizer encode_batch");
    const size_t n = encoded->size();
    size_t len = 0;
    for (const auto& e : *encoded) len = std::max(len, e.size());
    if (len == 0) return make_error("tokenizer encode_batch: empty encodings");
    std::vector<uint32_t> ids(n * len, pad_id_), mask(n * len, 0), types(n * len, 0);
    for (size_t i = 0; i < n; ++i) {
        const Encoding& e = (*encoded)[i];
        for (size_t t = 0; t < e.size(); ++t) {
            ids[i * len + t] = e.ids[t];
            mask[i * len + t] = t < e.attention_mask.size() ? e.attention_mask[t] : 1;
            types[i * len + t] = t < e.type_ids.size() ? e.type_ids[t] : 0;
        }
    }
    VANTOREL_ASSIGN_OR_RETURN(
        Tensor hidden,
        encoder_->forward(ids, types, mask, static_cast<int64_t>(n), static_cast<int64_t>(len)));
    // Classification head on the first token: dense, tanh, projection to one logit.
    VANTOREL_ASSIGN_OR_RETURN(Tensor first, first_token(hidden));
    VANTOREL_ASSIGN_OR_RETURN(Tensor x, linear(first, dense_w_, &dense_b_));
    x = unary(x, Unary::Tanh);
    VANTOREL_ASSIGN_OR_RETURN(Tensor logits, linear(x, out_w_, &out_b_));
    std::vector<float> scores(n);
    for (size_t i = 0; i < n; ++i) scores[i] = 1.0f / (1.0f + std::exp(-logits.f32()[i]));
    return scores;
}

RerankerLoader default_reranker_loader(ModelSource source) {
    return [source = std::move(source)](const std::filesystem::path& cache_dir,
                                        bool force_cpu) -> Result<std::unique_ptr<RerankModel>> {
        VANTOREL_ASSIGN_OR_RETURN(Reranker model, Reranker::load(source, cache_dir, force_cpu));
        return std::unique_ptr<RerankModel>(std::make_unique<Reranker>(std::move(model)));
    };
}

RerankerHandle::RerankerHandle(std::filesystem::path cache_dir, bool force_cpu, std::string profile,
                               RerankerLoader loader, std::shared_ptr<const Clock> clock)
    : shared_(std::make_shared<Shared>(std::move(clock))),
      cache_dir_(std::move(cache_dir)),
      force_cpu_(force_cpu),
      loader_(std::move(loader)) {
    shared_->profile = std::move(profile);
}

void RerankerHandle::publish_loaded(Shared& shared) {
    shared.loaded.store(shared.model != nullptr && !shared.poisoned);
}

void RerankerHandle::set_profile(std::string profile) {
    std::lock_guard<std::mutex> lock(shared_->profile_mutex);
    shared_->profile = std::move(profile);
}

bool RerankerHandle::enabled_for_profile() const {
    std::lock_guard<std::mutex> lock(shared_->profile_mutex);
    return shared_->profile == "max" || shared_->profile == "balanced";
}

std::optional<std::vector<float>> RerankerHandle::score(
    std::string_view query, std::span<const std::string> passages) const {
    if (!enabled_for_profile()) return std::nullopt;
    std::lock_guard<std::mutex> lock(shared_->model_mutex);
    if (shared_->poisoned) {
        // The model may be half-updated: load a fresh one below.
        VLOG_WARN(kRerankerLogTarget,
                  "Reranker lock was poisoned by an earlier panic; dropping the model");
        shared_->model.reset();
        shared_->poisoned = false;
    }
    bool loading = !shared_->model;
    try {
        if (loading) {
            auto loaded = loader_ ? loader_(cache_dir_, force_cpu_)
                                  : Result<std::unique_ptr<RerankModel>>(Error("no loader"));
            if (loaded.ok() && *loaded == nullptr) loaded = Error("the loader gave no model");
            if (!loaded.ok()) {
                VLOG_WARN(kRerankerLogTarget,
                          "Reranker load failed (will fall back to bi-encoder ranking): {}",
                          loaded.error().message());
                return std::nullopt;
            }
            shared_->model = std::move(*loaded);
            loading = false;
        }
        shared_->last_use.mark_used();
        publish_loaded(*shared_);
        auto scores = shared_->model->score(query, passages);
        if (!scores.ok()) {
            VLOG_WARN(kRerankerLogTarget, "Reranker score failed: {}", scores.error().message());
            return std::nullopt;
        }
        return std::move(*scores);
    } catch (...) {
        // An abnormal failure poisons the slot: this call reports it, the next one drops
        // whatever the slot holds and loads again.
        shared_->poisoned = true;
        publish_loaded(*shared_);
        const std::string what = panic_message(std::current_exception());
        if (loading)
            VLOG_WARN(kRerankerLogTarget,
                      "Reranker load failed (will fall back to bi-encoder ranking): {}", what);
        else
            VLOG_WARN(kRerankerLogTarget, "Reranker score failed: {}", what);
        return std::nullopt;
    }
}

void RerankerHandle::unload() const {
    std::lock_guard<std::mutex> lock(shared_->model_mutex);
    if (!shared_->poisoned) shared_->model.reset();
    publish_loaded(*shared_);
}

bool RerankerHandle::is_loaded() const {
    return shared_->loaded.load();
}

std::optional<std::chrono::steady_clock::duration> RerankerHandle::idle_duration() const {
    return shared_->last_use.idle_duration(shared_->loaded.load());
}

}  // namespace vantorel::ml
