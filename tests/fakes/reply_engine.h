// A language model for tests of the question, chat-job, summary and rename flows: the tiny
// model's tokeniser over a scripted backbone with a large context. The backbone reads each
// rendered prompt as it is prefilled, tells its kind by the system message (question,
// hypothetical answer, follow-ups, summary, rename) and answers, through the real generation
// loop, with the reply the test set for that kind, token by token, then the end-of-sequence
// token. The shared `ReplyScript` records every prompt, can hold a generation before a chosen
// token until the test lets it go, and can make loads fail. `reply_loader` makes the
// `LlmLoader` that puts such engines into an `LlmHandle`. The script may be used from the test
// thread while generations run on others.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "llm/backbone.h"
#include "llm/llm_engine.h"
#include "llm/llm_handle.h"
#include "ml/tokenizer/tokenizer.h"

namespace vantorel::testing {

inline const std::string kTinyQwen2Dir =
    std::string(VANTOREL_SOURCE_DIR) + "/tests/llm/data/tiny-qwen2";
inline const std::string kTinyQwen2Gguf = kTinyQwen2Dir + "/model-q4_k_m.gguf";

enum class ReplyKind { Question, Hyde, Followups, Summary, Rename, Other };

inline const char* reply_kind_name(ReplyKind kind) {
    switch (kind) {
        case ReplyKind::Question:
            return "question";
        case ReplyKind::Hyde:
            return "hyde";
        case ReplyKind::Followups:
            return "followups";
        case ReplyKind::Summary:
            return "summary";
        case ReplyKind::Rename:
            return "rename";
        case ReplyKind::Other:
            return "other";
    }
    return "other";
}

// The kind of a rendered prompt, by the words of its system message (the first message).
inline ReplyKind kind_of_prompt(const std::string& prompt) {
    const std::string head = prompt.substr(0, prompt.find("<|im_end|>"));
    if (head.find("You answer questions about a user's files") != std::string::npos)
        return ReplyKind::Question;
    if (head.find("You generate short, realistic document fragments") != std::string::npos)
        return ReplyKind::Hyde;
    if (head.find("You suggest follow-up questions") != std::string::npos)
        return ReplyKind::Followups;
    if (head.find("Write ONE short ENGLISH sentence") != std::string::npos)
        return ReplyKind::Summary;
    if (head.find("You rename files") != std::string::npos) return ReplyKind::Rename;
    return ReplyKind::Other;
}

class ReplyScript {
  public:
    struct Prompt {
        ReplyKind kind;
        std::string text;  // the rendered prompt, control tokens as their texts
    };

    // The reply for a kind (empty by default: the model ends at once).
    void set_reply(ReplyKind kind, std::string text) {
        std::lock_guard lock(mutex_);
        replies_[kind] = std::move(text);
    }
    std::string reply(ReplyKind kind) const {
        std::lock_guard lock(mutex_);
        auto it = replies_.find(kind);
        return it == replies_.end() ? std::string() : it->second;
    }

    // The next generation of `kind` waits before producing its token number `token` (0 is
    // the first) until release(); one hold at a time.
    void hold(ReplyKind kind, size_t token) {
        std::lock_guard lock(mutex_);
        hold_ = Hold{kind, token};
    }
    // Waits until a generation sits at the hold; false after the timeout.
    bool wait_held(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return hold_ && hold_->reached; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        if (hold_) hold_->released = true;
        changed_.notify_all();
    }

    // Every later load fails with `message`; nullopt makes loads succeed again.
    void fail_loads(std::optional<std::string> message) {
        std::lock_guard lock(mutex_);
        load_failure_ = std::move(message);
    }
    std::optional<std::string> load_failure() const {
        std::lock_guard lock(mutex_);
        return load_failure_;
    }

    std::vector<Prompt> prompts() const {
        std::lock_guard lock(mutex_);
        return prompts_;
    }
    std::vector<std::string> prompts_of(ReplyKind kind) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& p : prompts_)
            if (p.kind == kind) out.push_back(p.text);
        return out;
    }
    size_t loads() const {
        std::lock_guard lock(mutex_);
        return loads_;
    }

    // ---- Used by the backbone and the loader ------------------------------------------------

    void note_load() {
        std::lock_guard lock(mutex_);
        ++loads_;
    }
    // Records a prompt and returns the reply for its kind.
    std::string begin(std::string prompt) {
        const ReplyKind kind = kind_of_prompt(prompt);
        std::lock_guard lock(mutex_);
        prompts_.push_back({kind, std::move(prompt)});
        auto it = replies_.find(kind);
        return it == replies_.end() ? std::string() : it->second;
    }
    // Blocks while a hold for this generation's token stands.
    void maybe_hold(ReplyKind kind, size_t token) {
        std::unique_lock lock(mutex_);
        if (!hold_ || hold_->kind != kind || hold_->token != token || hold_->reached) return;
        hold_->reached = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return hold_->released; });
        hold_.reset();
    }

  private:
    struct Hold {
        ReplyKind kind;
        size_t token;
        bool reached = false;
        bool released = false;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<ReplyKind, std::string> replies_;  // guarded by mutex_
    std::vector<Prompt> prompts_;               // guarded by mutex_
    std::optional<Hold> hold_;                  // guarded by mutex_
    std::optional<std::string> load_failure_;   // guarded by mutex_
    size_t loads_ = 0;                          // guarded by mutex_
};

inline std::shared_ptr<const ml::Tokenizer> tiny_qwen2_tokenizer() {
    auto tok = ml::Tokenizer::from_file(kTinyQwen2Dir + "/tokenizer.json");
    EXPECT_TRUE(tok.ok()) << (tok.ok() ? "" : tok.error().message());
    return std::make_shared<const ml::Tokenizer>(std::move(tok).value());
}

class ReplyBackbone final : public llm::Backbone {
  public:
    static constexpr int64_t kContext = int64_t{1} << 22;

    ReplyBackbone(std::shared_ptr<ReplyScript> script, std::shared_ptr<const ml::Tokenizer> tok,
                  uint32_t eos)
        : script_(std::move(script)), tokenizer_(std::move(tok)), eos_(eos) {
        im_start_ = tokenizer_->token_to_id("<|im_start|>").value();
    }

    llm::ModelFamily family() const override { return llm::ModelFamily::Qwen2Quantized; }
    int64_t vocab_size() const override {
        return static_cast<int64_t>(tokenizer_->vocab_size(true));
    }
    // The generation checks every prefill slice before running any: the furthest position
    // checked since the cache was cleared is where the prompt ends.
    Status check_context(int64_t pos, int64_t len) const override {
        planned_ = std::max(planned_, pos + len);
        if (pos + len > kContext) return make_error("positions pass the context of {}", kContext);
        return ok_status();
    }
    Status forward_logits(std::span<const uint32_t> ids, int64_t pos,
                          std::span<float> logits) override {
        if (pos == 0) {
            seen_.clear();
            prompt_end_.reset();
        }
        seen_.resize(static_cast<size_t>(pos));
        seen_.insert(seen_.end(), ids.begin(), ids.end());
        std::fill(logits.begin(), logits.end(), 0.0f);
        // A slice inside the prompt may end just after an earlier assistant turn's opening;
        // only the whole prompt's end counts.
        const bool whole = static_cast<int64_t>(seen_.size()) >= planned_;
        if (!prompt_end_ && whole && ends_with_assistant_opening()) {
            prompt_end_ = seen_.size();
            const std::string prompt = tokenizer_->decode(seen_, false);
            kind_ = kind_of_prompt(prompt);
            auto enc = tokenizer_->encode(script_->begin(prompt), false);
            reply_ = enc.ok() ? enc->ids : std::vector<uint32_t>{};
        }
        if (!prompt_end_) {
            logits[eos_] = 30.0f;
            return ok_status();
        }
        const size_t k = seen_.size() - *prompt_end_;
        script_->maybe_hold(kind_, k);
        logits[k < reply_.size() ? reply_[k] : eos_] = 30.0f;
        return ok_status();
    }
    void clear_kv_cache() override { planned_ = 0; }

  private:
    // The prompt is complete once the ids after the last "<|im_start|>" read "assistant\n".
    bool ends_with_assistant_opening() const {
        for (size_t i = seen_.size(); i > 0; --i) {
            if (seen_[i - 1] == im_start_) {
                std::span<const uint32_t> tail(seen_.data() + i, seen_.size() - i);
                return tokenizer_->decode(tail, false) == "assistant\n";
            }
        }
        return false;
    }

    std::shared_ptr<ReplyScript> script_;
    std::shared_ptr<const ml::Tokenizer> tokenizer_;
    uint32_t eos_;
    uint32_t im_start_ = 0;
    mutable int64_t planned_ = 0;  // 0: no slice was checked, any opening ends the prompt
    std::vector<uint32_t> seen_;
    std::optional<size_t> prompt_end_;
    ReplyKind kind_ = ReplyKind::Other;
    std::vector<uint32_t> reply_;
};

// Engines over the script for every registry row; a failing script fails the load.
inline llm::LlmLoader reply_loader(std::shared_ptr<ReplyScript> script) {
    auto tokenizer = tiny_qwen2_tokenizer();
    return [script, tokenizer](const llm::LlmModelSpec& entry, const std::filesystem::path&,
                               bool) -> Result<llm::LlmEngine> {
        script->note_load();
        if (auto failure = script->load_failure()) return Error(*failure);
        auto own = ml::Tokenizer::from_file(kTinyQwen2Dir + "/tokenizer.json");
        if (!own.ok()) return own.error();
        auto engine_tok = std::make_unique<const ml::Tokenizer>(std::move(own).value());
        const uint32_t eos = llm::find_eos_token(*engine_tok).value();
        auto backbone = std::make_unique<ReplyBackbone>(script, tokenizer, eos);
        return llm::LlmEngine(std::move(backbone), std::move(engine_tok), eos,
                              std::make_shared<const llm::LlmModelSpec>(entry),
                              ml::ComputeDevice::Cpu);
    };
}

// A handle on `profile` whose loads open reply engines.
inline llm::LlmHandle reply_handle(std::shared_ptr<ReplyScript> script,
                                   std::string profile = "balanced") {
    return llm::LlmHandle("/nonexistent-model-cache", true, std::move(profile),
                          reply_loader(std::move(script)));
}

}  // namespace vantorel::testing
