/*
 * Turns texts into embedding vectors and orders the threads that share one model. Both public
 * loaders take a load permit, choose a device and end in the common loader, which fixes the
 * tokenizer's truncation before it reads the weights. A text then goes through prefixing,
 * tokenising, a padded id matrix, the encoder, pooling and normalisation. Batches add a retry
 * policy that can lower the stored batch size, so that path needs the model alone. The handle
 * keeps the model in shared state behind a mutex and a condition variable, and lets go of it
 * between the chunks of a batch.
 */
#include "ml/embedder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/file_io.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/system_info.h"
#include "ml/load_gate.h"
#include "ml/model_download.h"
#include "ml/tensor/ops.h"

namespace vantorel::ml {

namespace {

constexpr const char* kEmbedderLogTarget = "app_lib::ml";
constexpr size_t kDefaultMaxTokens = 224;
// 16 MiB, the most that is read from config.json or the conventions file.
constexpr uint64_t kEmbedderMaxConfigBytes = 16u << 20;

Result<Json> read_json_file(const std::filesystem::path& path) {
    VANTOREL_ASSIGN_OR_RETURN(std::string text,
                              read_file_bounded(path, kEmbedderMaxConfigBytes, FinalLink::Follow));
    return parse_json(text, path.filename().string());
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 127 become where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

Result<EmbedConventions> parse_embed_conventions(std::string_view json_text) {
    VANTOREL_ASSIGN_OR_RETURN(Json j, parse_json(json_text, kEmbedderConventionsFile));
    EmbedConventions c;
    // Valid JSON that is not an object, such as a bare array, counts as a file without keys: mean
    // pooling and no prefixes. Only text that does not parse fails above.
    if (!j.is_object()) return c;
    if (auto p = json_string(j, "pooling")) {
        // "mean" needs no branch because it is already the default of EmbedConventions.
        if (*p == "cls")
            c.pooling = Pooling::Cls;
        else if (*p != "mean")
            return make_error("unknown pooling \"{}\" (expected mean or cls)", *p);
    }
    if (auto q = json_string(j, "query_prefix")) c.query_prefix = *q;
    if (auto p = json_string(j, "passage_prefix")) c.passage_prefix = *p;
    return c;
}

// With a position limit of 512, "+300" gives 300, "1000" is capped to 512, and "0", "12a" or a
// null pointer gives 224. With a limit of 128 the null pointer gives 128.
size_t embed_max_tokens(const char* value, size_t position_limit) {
    size_t n = kDefaultMaxTokens;
    if (value != nullptr) {
        std::string_view v(value);
        if (!v.empty() && v.front() == '+') v.remove_prefix(1);
        uint64_t parsed = 0;
        // Nineteen digits make at most 9,999,999,999,999,999,999, which fits in 64 bits, while
        // twenty might not. A longer value is therefore treated as not a number and gives the
        // default instead of the position limit.
        bool ok = !v.empty() && v.size() <= 19;
        for (char c : v) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            parsed = parsed * 10 + static_cast<uint64_t>(c - '0');
        }
        if (ok && parsed > 0) n = static_cast<size_t>(parsed);
    }
    // The lower bound is applied last, so a position limit of 0 still gives 1.
    return std::max<size_t>(1, std::min(n, position_limit));
}

size_t embed_batch_size_for(ComputeDevice device, uint64_t ram_mb) {
    switch (device) {
        case ComputeDevice::Cuda:
            return 64;
        case ComputeDevice::Metal:
            return ram_mb <= 12288 ? 16 : 64;
        case ComputeDevice::Cpu:
            return 8;
    }
    // Reached only by a value outside the three enumerators.
    return 8;
}

// A plain substring search in the lower-cased text. "CUDA error: not enough memory" matches only
// through the last pair, since it contains neither "out of memory" nor "alloc".
bool is_out_of_memory_error(const Error& error) {
    const std::string m = lower(error.message());
    auto has = [&](const char* s) { return m.find(s) != std::string::npos; };
    return has("out of memory") || has("oom") || has("alloc") || (has("cuda") && has("memory"));
}

// Appends results strictly in input order, also across retries, so vector i belongs to text i.
// With 150 texts and a size of 64 the chunks are 64, 64 and 22. If the second runs out of memory,
// the stored size becomes 32 and that chunk is redone as 32 + 32, while the third still starts at
// 128, because the step stays at the size read on entry.
Result<std::vector<std::vector<float>>> embed_in_chunks(std::span<const std::string> texts,
                                                        size_t& batch_size, bool on_gpu,
                                                        const ChunkEmbedFn& chunk,
                                                        const SingleEmbedFn& single_cpu) {
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    // A size of 0 would keep the loop from advancing.
    const size_t b = std::max<size_t>(1, batch_size);
    for (size_t start = 0; start < texts.size(); start += b) {
        const auto part = texts.subspan(start, std::min(b, texts.size() - start));
        auto r = chunk(part);
        if (r.ok()) {
            for (auto& v : *r) out.push_back(std::move(v));
            continue;
        }
        // An error that is not about memory, or a failure on the CPU, ends the call and drops the
        // vectors gathered so far. A chunk size of 1 must stop here too: half of it is 0, and the
        // retry loop would never advance.
        if (!on_gpu || !is_out_of_memory_error(r.error()) || b <= 1) return std::move(r).error();
        const size_t half = b / 2;
        VLOG_WARN(kEmbedderLogTarget, "GPU OOM with batch_size={}, reducing to {} and retrying", b,
                  half);
        batch_size = half;
        // The step is the halved size, not a count of two pieces: a chunk of 5 has a half of 2 and
        // is retried as 2, 2 and 1.
        for (size_t s = 0; s < part.size(); s += half) {
            const auto sub = part.subspan(s, std::min(half, part.size() - s));
            auto r2 = chunk(sub);
            if (r2.ok()) {
                for (auto& v : *r2) out.push_back(std::move(v));
                continue;
            }
            // A failure of any kind in the retry leads to the one-by-one fallback, not just
            // another memory error. The size is not halved a second time within this call.
            VLOG_WARN(kEmbedderLogTarget, "GPU embedding failed after OOM retry: {}",
                      r2.error().message());
            for (const std::string& text : sub) {
                auto one = single_cpu(text);
                if (!one.ok()) {
                    VLOG_WARN(kEmbedderLogTarget, "CPU fallback also failed: {}",
                              one.error().message());
                    // One text that fails alone fails the whole call, since skipping it would
                    // shift the later vectors against their texts.
                    return std::move(one).error();
                }
                out.push_back(std::move(*one));
            }
        }
    }
    return out;
}

Result<Embedder> Embedder::create_with(const ModelSource& source,
                                       const std::optional<std::filesystem::path>& cache_dir,
                                       bool force_cpu) {
    // The permit is a local that lives until the return, so it spans the downloads as well as the
    // load into memory.
    LoadPermit permit = source.lane->acquire(kLoadLabelTextEmbedder);
    const DeviceChoice choice = select_device(force_cpu);
    const std::string_view device = device_name(choice.device);
    fmt::print(stderr, "[Vantorel] Selected device: {}\n", device);
    VLOG_INFO(kEmbedderLogTarget, "Loading embedding model: {} on {}", kDefaultEmbedderRepo,
              device);
    VANTOREL_ASSIGN_OR_RETURN(auto client, source.client(cache_dir));
    const RepoRef repo{std::string(kDefaultEmbedderRepo), RepoType::Model,
                       std::string(kDefaultRevision)};
    auto config = client->get(repo, "config.json", source.stop);
    if (!config.ok()) return std::move(config).error().context("Failed to download model config");
    auto tokenizer = client->get(repo, "tokenizer.json", source.stop);
    if (!tokenizer.ok())
        return std::move(tokenizer).error().context("Failed to download tokenizer");
    auto weights = source.fetch(repo, "model.safetensors", model_download::kKeyEmbedder);
    if (!weights.ok())
        return std::move(weights).error().context("Failed to download model weights");
    fmt::print(stderr, "[Vantorel] Model files found, loading into memory...\n");
    const size_t batch = embed_batch_size_for(choice.device, total_ram_mb());
    // The fixed dimension makes the loader reject weights whose config reports another hidden
    // size, and the final true selects the truncation length from the environment variable.
    return load_from_files(*config, *tokenizer, *weights, kDefaultEmbedderDimension, choice,
                           force_cpu, choice.fallback_reason, batch, true);
}

Result<Embedder> Embedder::from_directory(const std::filesystem::path& folder, bool force_cpu,
                                          const std::shared_ptr<LoadLane>& lane) {
    LoadPermit permit = lane->acquire(kLoadLabelCustomTextEmbedder);
    const DeviceChoice choice = select_device(force_cpu);
    const auto config = folder / "config.json", tokenizer = folder / "tokenizer.json",
               weights = folder / "model.safetensors";
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined counts as missing and
    // gives the same message.
    for (const auto& p : {config, tokenizer, weights})
        if (!std::filesystem::is_regular_file(p, ec))
            return make_error(
                "Model directory must contain config.json, tokenizer.json, and model.safetensors");
    VANTOREL_ASSIGN_OR_RETURN(Json cfg, read_json_file(config));
    const auto hidden = cfg.is_object() ? cfg.find("hidden_size") : cfg.end();
    // Only a positive integer passes; -384, 384.0 and "384" are refused. The value becomes the
    // dimension of the embedder, which has no fixed default for custom models.
    if (!cfg.is_object() || hidden == cfg.end() || !hidden->is_number_unsigned() ||
        hidden->get<uint64_t>() == 0)
        return make_error("config.json has no hidden_size");
    const auto dimension = static_cast<size_t>(hidden->get<uint64_t>());
    fmt::print(stderr, "[Vantorel] Loading custom model from: {} on {}\n", folder.string(),
               device_name(choice.device));
    const size_t batch = embed_batch_size_for(choice.device, total_ram_mb());
    EmbedConventions conventions;
    const auto conventions_path = folder / std::string(kEmbedderConventionsFile);
    // Read before the weights, so that a malformed conventions file fails before the costly part
    // of the load. When the file is absent the defaults stay.
    if (std::filesystem::exists(conventions_path, ec)) {
        VANTOREL_ASSIGN_OR_RETURN(
            std::string text,
            read_file_bounded(conventions_path, kEmbedderMaxConfigBytes, FinalLink::Follow));
        VANTOREL_ASSIGN_OR_RETURN(conventions, parse_embed_conventions(text));
    }
    VANTOREL_ASSIGN_OR_RETURN(
        Embedder e, load_from_files(config, tokenizer, weights, dimension, choice, force_cpu,
                                    choice.fallback_reason, batch, false));
    // Set last because the common loader leaves the conventions at their defaults; pooling and
    // prefixes are first used when a text is embedded.
    e.conventions_ = std::move(conventions);
    return e;
}

// The order matters: the config gives the position limit, the limit bounds the tokenizer's
// truncation, and the weights are opened only once both are settled. The embedder is returned only
// after its tokenizer and encoder are set, which the embedding methods dereference without a
// check.
Result<Embedder> Embedder::load_from_files(const std::filesystem::path& config_path,
                                           const std::filesystem::path& tokenizer_path,
                                           const std::filesystem::path& weights_path,
                                           size_t dimension, DeviceChoice device, bool force_cpu,
                                           std::optional<std::string> fallback_reason,
                                           size_t batch_size, bool default_truncation) {
    VLOG_INFO(kEmbedderLogTarget, "Loading model files...");
    VANTOREL_ASSIGN_OR_RETURN(Json cfg, read_json_file(config_path));
    const std::string model_type =
        cfg.is_object() && cfg.contains("model_type") && cfg["model_type"].is_string()
            ? cfg["model_type"].get<std::string>()
            : "bert";
    // Any type other than "xlm-roberta" is loaded as BERT, including a missing one, which was
    // replaced by "bert" above.
    const EncoderFamily family =
        model_type == "xlm-roberta" ? EncoderFamily::XlmRoberta : EncoderFamily::Bert;
    VANTOREL_ASSIGN_OR_RETURN(EncoderConfig encoder_config, parse_encoder_config(cfg, family));
    const size_t position_limit = sequence_token_limit(encoder_config);
    auto tok = Tokenizer::from_file(tokenizer_path);
    if (!tok.ok()) return tok.error().context("Failed to load tokenizer");
    Embedder e;
    e.tokenizer_ = std::make_unique<Tokenizer>(std::move(*tok));
    if (default_truncation) {
        // The name is copied into a std::string because getenv needs a terminated string, which a
        // string_view does not promise. An unset variable arrives as null, which embed_max_tokens
        // accepts.
        const size_t n = embed_max_tokens(std::getenv(std::string(kEmbedMaxTokensVariable).c_str()),
                                          position_limit);
        TruncationParams t;
        t.max_length = n;
        t.stride = 0;
        t.strategy = TruncationParams::Strategy::LongestFirst;
        t.direction = Direction::Right;
        if (auto s = e.tokenizer_->set_truncation(t); !s.ok())
            return s.error().context("Failed to set tokenizer truncation");
        VLOG_INFO(kEmbedderLogTarget, "Embedder truncation: {} tokens (model position limit {})", n,
                  position_limit);
    } else {
        // A custom model keeps its own truncation where the model can take it; a text longer
        // than the model's positions is cut there (the end token stays), since one such text
        // would otherwise fail its whole batch.
        std::optional<TruncationParams> own = e.tokenizer_->truncation();
        // With a limit of 512, an own length of 256 is kept, while 1000 is lowered to 512 with its
        // strategy, stride and direction unchanged. A tokenizer without truncation gets the
        // default parameters with the limit as length. The environment variable is not consulted
        // here.
        if (!own || own->max_length > position_limit) {
            TruncationParams t = own.value_or(TruncationParams{});
            t.max_length = position_limit;
            if (auto s = e.tokenizer_->set_truncation(t); !s.ok())
                return s.error().context("Failed to set tokenizer truncation");
        }
        // Truncation is set on both ways to this point, so the dereference is valid; `own` still
        // holds the value from before the change.
        VLOG_INFO(
            kEmbedderLogTarget,
            "Custom model: tokenizer truncation {} (own: {}), position limit {}",
            e.tokenizer_->truncation()->max_length,
            own ? fmt::format("max_length {}", own->max_length) : "none set in tokenizer.json",
            position_limit);
    }
    VANTOREL_ASSIGN_OR_RETURN(SafetensorsFile weights, SafetensorsFile::open(weights_path));
    // Both branches below assign over this error, so it never reaches the caller.
    Result<TextEncoder> encoder = make_error("no encoder");
    if (family == EncoderFamily::XlmRoberta) {
        fmt::print(stderr, "[Vantorel] Loading XLM-RoBERTa model weights...\n");
        encoder = TextEncoder::load(encoder_config, weights, "");
        // The tensor names are tried at the root first, then under the prefix. If both attempts
        // fail, the caller sees the error of the second.
        if (!encoder.ok()) encoder = TextEncoder::load(encoder_config, weights, "roberta.");
    } else {
        fmt::print(stderr, "[Vantorel] Loading BERT model weights...\n");
        // The weights sit at the root or under the model type's prefix ("bert.").
        const std::string prefix =
            weights.contains("embeddings.word_embeddings.weight") ? "" : model_type + ".";
        encoder = TextEncoder::load(encoder_config, weights, prefix);
    }
    if (!encoder.ok()) return std::move(encoder).error();
    // Callers take dimension() as the length of the vectors, so a mismatch has to stop the load.
    if (static_cast<size_t>(encoder->config().hidden_size) != dimension)
        return make_error("the model's hidden size {} does not match the expected {} dimensions",
                          encoder->config().hidden_size, dimension);
    e.encoder_ = std::make_unique<TextEncoder>(std::move(*encoder));
    e.device_ = device.device;
    e.dimension_ = dimension;
    e.batch_size_ = std::max<size_t>(1, batch_size);
    fmt::print(stderr, "[Vantorel] Model loaded! {} dimensions on {}\n", dimension,
               device_name(device.device));
    // The separate argument replaces the reason inside the device choice, even when it is empty.
    device.fallback_reason = std::move(fallback_reason);
    // Records the batch size at load time. A later halving changes batch_size_ but not this copy.
    e.device_info_ = make_device_info(device, e.batch_size_, force_cpu);
    return e;
}

// The result points either into the caller's texts or into `storage`, so both must outlive its
// use. `storage` must be empty on entry, because the prefixed texts are appended to it.
std::span<const std::string> Embedder::with_passage_prefix(
    std::span<const std::string> texts, std::vector<std::string>& storage) const {
    if (conventions_.passage_prefix.empty()) return texts;
    storage.reserve(texts.size());
    for (const auto& t : texts) storage.push_back(conventions_.passage_prefix + t);
    return storage;
}

// Does no splitting, so the caller bounds the number of texts. The prefixed copies can die on
// return because the vectors own their floats.
Result<std::vector<std::vector<float>>> Embedder::embed_passages(
    std::span<const std::string> texts) const {
    if (texts.empty()) return std::vector<std::vector<float>>{};
    std::vector<std::string> prefixed;
    return embed_texts(with_passage_prefix(texts, prefixed));
}

Result<std::vector<std::vector<float>>> Embedder::embed_batch(std::span<const std::string> texts) {
    if (texts.empty()) return std::vector<std::vector<float>>{};
    std::vector<std::string> prefixed;
    texts = with_passage_prefix(texts, prefixed);
    const bool on_gpu = device_ != ComputeDevice::Cpu;
    // batch_size_ goes in by reference and may be lowered, which is why this method is not const
    // and must not run beside any other use of the model. The texts are already prefixed here, so
    // both callbacks use functions that add no prefix.
    return embed_in_chunks(
        texts, batch_size_, on_gpu,
        [this](std::span<const std::string> chunk) { return embed_texts(chunk); },
        [this](const std::string& text) { return embed_single_cpu(text); });
}

Result<std::vector<float>> Embedder::embed(std::string_view query) const {
    const std::string text = conventions_.query_prefix + std::string(query);
    // A span over the one local string, so a query takes the same path as passages, but without
    // any retry on failure.
    VANTOREL_ASSIGN_OR_RETURN(auto vectors, embed_texts(std::span<const std::string>(&text, 1)));
    if (vectors.empty()) return make_error("No embedding generated");
    return std::move(vectors.front());
}

// Pads the texts to the longest one in row-major matrices. Texts of 5 and 3 tokens give a length
// of 5 and 10 cells; token 2 of the second text lands in cell 1 * 5 + 2 = 7, and cells 8 and 9
// keep id 0 and mask 0, which marks them as padding for the encoder and the mean pooling.
Result<std::vector<std::vector<float>>> Embedder::embed_texts(
    std::span<const std::string> texts) const {
    std::vector<EncodeInput> inputs;
    inputs.reserve(texts.size());
    for (const auto& t : texts) inputs.push_back(EncodeInput{t, std::nullopt});
    auto encoded = tokenizer_->encode_batch(inputs, true);
    if (!encoded.ok()) return encoded.error().context("Tokenization failed");
    const size_t n = encoded->size();
    if (n == 0) return std::vector<std::vector<float>>{};
    size_t len = 0;
    for (const auto& enc : *encoded) len = std::max(len, enc.size());
    if (len == 0) return make_error("Tokenization failed: every text encoded to no tokens");
    std::vector<uint32_t> ids(n * len, 0), mask(n * len, 0), types(n * len, 0);
    for (size_t i = 0; i < n; ++i) {
        const Encoding& enc = (*encoded)[i];
        for (size_t t = 0; t < enc.size(); ++t) {
            ids[i * len + t] = enc.ids[t];
            // A tokenizer result may carry fewer type ids or mask entries than tokens; the gaps
            // are filled with type 0 and mask 1, so a real token is not taken for padding.
            types[i * len + t] = t < enc.type_ids.size() ? enc.type_ids[t] : 0;
            mask[i * len + t] = t < enc.attention_mask.size() ? enc.attention_mask[t] : 1;
        }
    }
    VANTOREL_ASSIGN_OR_RETURN(Tensor hidden, forward(ids, types, mask, static_cast<int64_t>(n),
                                                     static_cast<int64_t>(len)));
    VANTOREL_ASSIGN_OR_RETURN(Tensor pooled, pool(conventions_.pooling, hidden, mask));
    std::vector<std::vector<float>> out(n);
    const auto d = static_cast<size_t>(pooled.dim(1));
    // Row i occupies the floats from i * d up to (i + 1) * d; at width 384, the second text owns
    // 384 to 767.
    for (size_t i = 0; i < n; ++i) out[i].assign(pooled.f32() + i * d, pooled.f32() + (i + 1) * d);
    return out;
}

Result<Tensor> Embedder::forward(std::span<const uint32_t> ids, std::span<const uint32_t> type_ids,
                                 std::span<const uint32_t> mask, int64_t batch,
                                 int64_t length) const {
    return encoder_->forward(ids, type_ids, mask, batch, length);
}

// CLS pooling takes the first token's state and ignores the mask. Mean pooling needs the mask, as
// floats, to keep padding out of the average. Both end in the same normalisation, so vector length
// does not depend on the convention.
Result<Tensor> Embedder::pool(Pooling pooling, const Tensor& hidden,
                              std::span<const uint32_t> mask) {
    Tensor pooled;
    if (pooling == Pooling::Cls) {
        VANTOREL_ASSIGN_OR_RETURN(pooled, first_token(hidden));
    } else {
        const std::vector<float> m(mask.begin(), mask.end());
        VANTOREL_ASSIGN_OR_RETURN(pooled, mean_pool(hidden, m));
    }
    return l2_normalize(pooled, 1e-12f);
}

// Expects text that already has its prefix, as embed_in_chunks hands it over. A single row needs
// no padding, so the mask is all ones and the matrix length is the text's own token count.
Result<std::vector<float>> Embedder::embed_single_cpu(const std::string& text) const {
    auto enc = tokenizer_->encode(text, true);
    if (!enc.ok()) return enc.error().context("Tokenization failed");
    const auto len = static_cast<int64_t>(enc->size());
    if (len == 0) return make_error("No embedding generated");
    const std::vector<uint32_t> mask(enc->size(), 1);
    std::vector<uint32_t> types = enc->type_ids;
    // Brings the type ids to exactly one per token, adding zeros where they are short, because the
    // three inputs must have the same shape.
    types.resize(enc->size(), 0);
    VANTOREL_ASSIGN_OR_RETURN(Tensor hidden, forward(enc->ids, types, mask, 1, len));
    VANTOREL_ASSIGN_OR_RETURN(Tensor pooled, pool(conventions_.pooling, hidden, mask));
    if (pooled.numel() == 0) return make_error("No embedding generated");
    return std::vector<float>(pooled.f32(), pooled.f32() + pooled.dim(1));
}

// ---- handle -----------------------------------------------------------------------------

EmbedderHandle::EmbedderHandle(Embedder embedder)
    : device_info_(embedder.device_info()), dimension_(embedder.dimension()) {
    // Done in the body on purpose: shared_ is declared before device_info_ and dimension_, so an
    // initialiser for it would run first and move the embedder away before those two were copied
    // from it.
    shared_ = std::make_shared<Shared>(std::move(embedder));
}

// After a true result the caller owes exactly one leave() with the same access; after false it
// owes none. The mutex guards only the bookkeeping and is released on return, so the model runs
// without it and admission rests on the flags and counts.
bool EmbedderHandle::enter(Access access) const {
    Shared& s = *shared_;
    // Foreground callers already waiting go first (a batch's next chunk lets a query in).
    if (access != Access::Background) s.demand.yield_to_waiters();
    std::unique_lock lock(s.mutex);
    const auto may_enter = [&] {
        switch (access) {
            case Access::Exclusive:
                // Exclusive needs the model empty, readers included. A Turn caller below tolerates
                // readers but neither an Exclusive nor another Turn.
                return !s.exclusive && !s.turn && s.readers == 0;
            case Access::Turn:
                return !s.exclusive && !s.turn;
            case Access::Background:
                break;
        }
        // Readers hold back as soon as an Exclusive caller waits, not just while one is inside.
        // Otherwise overlapping readers, each arriving before the previous one left, could keep
        // the count above 0 and starve it.
        return !s.exclusive && s.exclusive_waiting == 0;
    };
    if (!may_enter()) {
        if (access == Access::Exclusive) ++s.exclusive_waiting;
        {
            std::optional<ForegroundDemand::Wait> wait;
            // The demand lasts only as long as the wait: the inner scope ends it before the access
            // is taken. Readers register none.
            if (access != Access::Background) wait.emplace(s.demand);
            s.changed.wait(lock, may_enter);
        }
        // A zero count is half of what readers wait for, so they must be told. After a normal
        // entry they find `exclusive` set and wait on, but on a poisoned handle this caller
        // returns without a leave(), and this may be the only wake-up they get.
        if (access == Access::Exclusive && --s.exclusive_waiting == 0) s.changed.notify_all();
    }
    // Checked after the wait, because the caller that was inside may have poisoned the model in
    // the meantime.
    if (s.poisoned) return false;
    switch (access) {
        case Access::Exclusive:
            s.exclusive = true;
            break;
        case Access::Turn:
            s.turn = true;
            break;
        case Access::Background:
            ++s.readers;
            break;
    }
    return true;
}

void EmbedderHandle::leave(Access access, bool poison) const {
    Shared& s = *shared_;
    {
        std::lock_guard lock(s.mutex);
        switch (access) {
            case Access::Exclusive:
                s.exclusive = false;
                break;
            case Access::Turn:
                s.turn = false;
                break;
            case Access::Background:
                --s.readers;
                break;
        }
        // Set under the same lock that gives the access back, so no waiter can slip in between and
        // use the broken model.
        if (poison) s.poisoned = true;
    }
    // Waiters of the three kinds wait for different conditions, so waking just one could pick a
    // thread that still may not enter while another that could stays asleep.
    s.changed.notify_all();
}

Result<std::vector<float>> EmbedderHandle::embed(std::string_view query) const {
    return with_model_read([&](const Embedder& e) { return e.embed(query); });
}

// Gives the model back after each chunk. With 150 texts and a batch size of 64, a memory failure
// in the first chunk still yields 64 vectors but leaves the size at 32, so the following chunks
// are 32, 32 and 22. An error in a later chunk discards the earlier ones.
Result<std::vector<std::vector<float>>> EmbedderHandle::embed_batch(
    std::span<const std::string> texts) const {
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    const bool on_cpu = device_info_.device_type == "cpu";
    while (out.size() < texts.size()) {
        const size_t done = out.size();
        // The batch size is read inside: a GPU out-of-memory retry may lower it, which is
        // why a chunk on a GPU takes the model to itself; on the CPU it only reads it.
        auto next = [&](const Embedder& e) {
            // Must run while the model is held, since another caller's retry may change the batch
            // size between two chunks.
            return texts.subspan(done, std::min(e.batch_size(), texts.size() - done));
        };
        auto chunk =
            on_cpu ? with_model_read([&](const Embedder& e) { return e.embed_passages(next(e)); })
                   : with_model([&](Embedder& e) { return e.embed_batch(next(e)); });
        if (!chunk.ok()) return std::move(chunk).error();
        // A successful but empty chunk would leave the loop where it was and repeat it forever.
        if (chunk->empty()) return make_error("No embedding generated");
        for (auto& v : *chunk) out.push_back(std::move(v));
    }
    return out;
}

PendingResult<std::vector<float>> EmbedderHandle::embed_async(TaskRuntime& runtime,
                                                              std::string query) const {
    // The task owns a copy of the handle and the query, so the shared model stays alive even if
    // the caller drops its own handle before the task runs.
    return PendingResult<std::vector<float>>(runtime.blocking().submit(
        [handle = *this, q = std::move(query)] { return handle.embed(q); }));
}

PendingResult<std::vector<std::vector<float>>> EmbedderHandle::embed_batch_async(
    TaskRuntime& runtime, std::vector<std::string> texts) const {
    // On the pool's background threads a CPU model is entered as a reader, beside foreground
    // queries; on a GPU each chunk still takes the model exclusively.
    return PendingResult<std::vector<std::vector<float>>>(runtime.background().submit(
        [handle = *this, t = std::move(texts)] { return handle.embed_batch(t); }));
}

}  // namespace vantorel::ml
