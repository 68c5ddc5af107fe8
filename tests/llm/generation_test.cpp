// The generation loop on a scripted backbone with the Qwen2 tokeniser fixture: cancel points,
// the end-of-sequence token, stop strings and their order, streamed pieces (special tokens,
// characters split over tokens), prefill slices, the token limit, the context check,
// reproducible sampling and the repeat-penalty window.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "fakes/scripted_backbone.h"
#include "llm/llm_engine.h"

namespace vantorel::llm {
namespace {

const std::string kGenerationTokenizer =
    std::string(VANTOREL_SOURCE_DIR) + "/tests/ml/tokenizer/data/qwen2_bpe.json";

const ml::Tokenizer& generation_tokenizer() {
    static const ml::Tokenizer t = [] {
        auto r = ml::Tokenizer::from_file(kGenerationTokenizer);
        EXPECT_TRUE(r.ok()) << r.error().message();
        return std::move(*r);
    }();
    return t;
}

uint32_t id_of(const std::string& token) {
    auto id = generation_tokenizer().token_to_id(token);
    EXPECT_TRUE(id.has_value()) << token;
    return id.value_or(0);
}

std::vector<uint32_t> generation_ids_of(const std::string& text) {
    auto e = generation_tokenizer().encode(text, false);
    EXPECT_TRUE(e.ok());
    return e->ids;
}

std::vector<uint32_t> concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const int64_t kVocab = 285;
uint32_t eos() {
    return id_of("<|im_end|>");
}

struct LoopRun {
    Result<Generation> result = make_error("not run");
    std::vector<std::string> pieces;
    std::vector<testing::ScriptedBackbone::Call> calls;
    std::string joined() const {
        std::string s;
        for (const auto& p : pieces) s += p;
        return s;
    }
};

// Runs the loop on `prompt` with a backbone that answers `script` call by call (prefill
// slices included). `setup` may adjust the backbone and the parameters.
LoopRun run(const std::vector<uint32_t>& prompt, const std::vector<uint32_t>& script,
            GenerationParams params,
            const std::function<void(testing::ScriptedBackbone&, GenerationParams&)>& setup = {}) {
    testing::ScriptedBackbone backbone(kVocab, script);
    LoopRun r;
    params.hook = [&](std::string_view piece) { r.pieces.emplace_back(piece); };
    if (setup) setup(backbone, params);
    r.result = run_generation(backbone, generation_tokenizer(), eos(), prompt, params);
    r.calls = backbone.calls();
    return r;
}

GenerationParams limit(size_t max_tokens, std::vector<std::string> stops = {}) {
    GenerationParams p;
    p.max_tokens = max_tokens;
    p.stop_strings = std::move(stops);
    return p;
}

TEST(Generation, CancelPointsGiveTheTextSoFarAsSuccess) {
    const std::vector<uint32_t> prompt(300, id_of("a"));
    // The prefill takes three calls; then "hello", " world", ...
    const auto answer = generation_ids_of("hello world");
    const std::vector<uint32_t> script = concat({0, 0, answer[0]}, {answer[1], eos()});
    struct Case {
        const char* what;
        int cancel_at;  // -1: before the run; otherwise the forward call that cancels
        std::string text;
        size_t calls;
    };
    const Case cases[] = {
        {"before the first slice", -1, "", 0},
        {"during the prefill", 0, "", 1},
        // The call that fed "hello" cancels: its token is not appended.
        {"while decoding", 3, "hello", 4},
    };
    for (const Case& c : cases) {
        LlmCancel cancel;
        LoopRun r =
            run(prompt, script, limit(10), [&](testing::ScriptedBackbone& b, GenerationParams& p) {
                p.cancel = cancel;
                if (c.cancel_at < 0) {
                    cancel.cancel();
                } else {
                    b.on_call = [&, at = static_cast<size_t>(c.cancel_at)](size_t call) {
                        if (call == at) cancel.cancel();
                    };
                }
            });
        ASSERT_TRUE(r.result.ok()) << c.what << ": " << r.result.error().message();
        EXPECT_EQ(r.result->text, c.text) << c.what;
        EXPECT_EQ(r.result->stop, StopReason::Cancelled) << c.what;
        EXPECT_EQ(r.calls.size(), c.calls) << c.what;
        EXPECT_EQ(r.joined(), c.text) << c.what;
    }
}

TEST(Generation, StopsAndStreamedPieces) {
    const std::vector<uint32_t> prompt = generation_ids_of("hi");
    struct Case {
        const char* what;
        std::vector<uint32_t> script;
        std::vector<std::string> stops;
        std::string text;
        std::vector<std::string> pieces;  // empty: only the joined pieces are checked
        std::string streamed;             // the pieces joined
        StopReason stop;
    };
    const Case cases[] = {
        {"end-of-sequence first", {eos()}, {}, "", {}, "", StopReason::Eos},
        // The piece that completes the stop string is streamed; the answer is cut before it.
        {"stop string completed by the last token",
         concat(generation_ids_of("hello\nWritten by"), generation_ids_of(" me")),
         {"\nWritten by"},
         "hello",
         {},
         "hello\nWritten by",
         StopReason::StopString},
        // "c" completes both; the earlier one in the list cuts, at its own first occurrence.
        {"list order decides",
         generation_ids_of("abcd"),
         {"bc", "abc"},
         "a",
         {"a", "b", "c"},
         "abc",
         StopReason::StopString},
        // A special token decodes to nothing: no piece, no stop check.
        {"skipped special token",
         {id_of("hello"), id_of("<|im_start|>"), id_of("!"), eos()},
         {"<|im_start|>"},
         "hello!",
         {"hello", "!"},
         "hello!",
         StopReason::Eos},
        // 你 is two tokens: its first bytes alone wait for the rest instead of showing as
        // U+FFFD and then hiding the character.
        {"character split over two tokens",
         {id_of("ä½"), id_of("ł"), id_of("x"), eos()},
         {},
         "你x",
         {"你", "x"},
         "你x",
         StopReason::Eos},
        // Bytes that never complete a character are kept when the generation ends.
        {"unfinished character at the end",
         {id_of("x"), id_of("ä½"), eos()},
         {},
         "x\xEF\xBF\xBD",
         {"x", "\xEF\xBF\xBD"},
         "x\xEF\xBF\xBD",
         StopReason::Eos},
    };
    for (const Case& c : cases) {
        // The first script entry answers the prefill.
        LoopRun r = run(prompt, c.script, limit(20, c.stops));
        ASSERT_TRUE(r.result.ok()) << c.what << ": " << r.result.error().message();
        EXPECT_EQ(r.result->text, c.text) << c.what;
        if (!c.pieces.empty()) {
            EXPECT_EQ(r.pieces, c.pieces) << c.what;
        }
        EXPECT_EQ(r.joined(), c.streamed) << c.what;
        EXPECT_EQ(r.result->stop, c.stop) << c.what;
    }
}

TEST(Generation, PrefillSlicesLimitAndPositions) {
    const std::vector<uint32_t> prompt(300, id_of("a"));
    LoopRun r = run(prompt, std::vector<uint32_t>(10, id_of("b")), limit(3));
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    // Slices of 128, 128 and 44 at 0, 128, 256; tokens at 300 and 301; the third token is the
    // last allowed, so no pass is run for it.
    ASSERT_EQ(r.calls.size(), 5u);
    const std::pair<int64_t, size_t> want[] = {{0, 128}, {128, 128}, {256, 44}, {300, 1}, {301, 1}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.calls[i].pos, want[i].first) << i;
        EXPECT_EQ(r.calls[i].ids.size(), want[i].second) << i;
    }
    EXPECT_EQ(r.calls[3].ids, std::vector<uint32_t>{id_of("b")});
    EXPECT_EQ(r.result->text, "bbb");
    EXPECT_EQ(r.result->generated_tokens, 3u);
    EXPECT_EQ(r.result->stop, StopReason::MaxTokens);

    // A limit of 0 appends nothing and runs nothing.
    LoopRun none = run(prompt, {id_of("b")}, limit(0));
    ASSERT_TRUE(none.result.ok());
    EXPECT_EQ(none.result->text, "");
    EXPECT_TRUE(none.calls.empty());
    EXPECT_TRUE(none.pieces.empty());

    // An empty prompt gives no logits: nothing to continue.
    LoopRun empty = run({}, {id_of("b")}, limit(5));
    ASSERT_TRUE(empty.result.ok());
    EXPECT_EQ(empty.result->text, "");
    EXPECT_TRUE(empty.calls.empty());
}

TEST(Generation, ErrorsEndTheRun) {
    // A prompt past the context fails before its first slice, with the failing slice's error.
    testing::ScriptedBackbone small(kVocab, {id_of("b")}, 200);
    auto long_prompt = run_generation(small, generation_tokenizer(), eos(),
                                      std::vector<uint32_t>(300, id_of("a")), limit(4));
    ASSERT_FALSE(long_prompt.ok());
    EXPECT_EQ(long_prompt.error().message(), "positions 128 to 255 pass the context length of 200");
    EXPECT_TRUE(small.calls().empty());

    // Non-finite logits are an error, not a draw; so is a forward failure mid-answer.
    for (double temperature : {0.0, 0.7}) {
        GenerationParams p = limit(5);
        p.temperature = temperature;
        LoopRun nan = run(generation_ids_of("hi"), {}, p,
                          [](testing::ScriptedBackbone& b, GenerationParams&) {
                              b.logits_fn = [](size_t call, std::span<float> l) {
                                  std::fill(l.begin(), l.end(), 0.0f);
                                  l[id_of("x")] = call == 0 ? 30.0f : std::nanf("");
                              };
                          });
        ASSERT_FALSE(nan.result.ok()) << temperature;
        EXPECT_EQ(nan.result.error().message(),
                  fmt::format("the model gave a non-finite logit (nan) for token {}", id_of("x")));
        EXPECT_EQ(nan.pieces.size(), 1u);  // the first token was streamed before the failure
    }
    testing::ScriptedBackbone tight(kVocab, {id_of("b")}, 4);
    auto past =
        run_generation(tight, generation_tokenizer(), eos(), generation_ids_of("hi"), limit(10));
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().message(), "positions 4 to 4 pass the context length of 4");
}

// Logits from a fixed spread over the vocabulary, with `boost` added to some ids.
testing::ScriptedBackbone::LogitsFn spread(std::vector<std::pair<uint32_t, float>> boost = {}) {
    return [boost](size_t call, std::span<float> l) {
        for (size_t i = 0; i < l.size(); ++i)
            l[i] = static_cast<float>(std::sin(0.37 * double(i) + 0.11 * double(call)));
        for (auto [id, v] : boost) l[id] = v;
    };
}

TEST(Generation, SamplingRepeatsAndThePenaltyCountsThePrompt) {
    // The same prompt and parameters give the same answer, greedy and sampled (seed 42 per
    // run); the sampled answer differs from the greedy one.
    std::map<double, std::string> answers;
    for (double temperature : {0.0, 0.7}) {
        GenerationParams p = limit(24);
        p.temperature = temperature;
        std::string first;
        for (int attempt = 0; attempt < 2; ++attempt) {
            LoopRun r = run(generation_ids_of("hi"), {}, p,
                            [](testing::ScriptedBackbone& b, GenerationParams&) {
                                b.logits_fn = spread({{eos(), -100.0f}});
                            });
            ASSERT_TRUE(r.result.ok()) << r.result.error().message();
            if (attempt == 0) first = r.result->text;
            EXPECT_EQ(r.result->text, first) << temperature;
        }
        answers[temperature] = first;
    }
    EXPECT_NE(answers[0.0], answers[0.7]);

    // "x" leads "y" by less than the penalty takes away: "x" in the last 256 ids (the prompt
    // counts) loses, "x" earlier than that does not.
    const uint32_t x = id_of("x"), y = id_of("y"), a = id_of("a");
    const auto first_token = [&](const std::vector<uint32_t>& prompt, float x_logit,
                                 float y_logit = 1.0f) {
        LoopRun r = run(prompt, {}, limit(1), [&](testing::ScriptedBackbone& b, GenerationParams&) {
            b.logits_fn = [&](size_t, std::span<float> l) {
                std::fill(l.begin(), l.end(), -5.0f);
                l[x] = x_logit;
                l[y] = y_logit;
            };
        });
        EXPECT_TRUE(r.result.ok());
        return r.result.ok() ? r.result->text : "";
    };
    EXPECT_EQ(first_token(std::vector<uint32_t>(4, a), 1.1f), "x");
    EXPECT_EQ(first_token(concat({x}, std::vector<uint32_t>(255, a)), 1.1f), "y");
    EXPECT_EQ(first_token(concat({x}, std::vector<uint32_t>(256, a)), 1.1f), "x");
    // Each distinct id is penalised once, however often the window holds it.
    EXPECT_EQ(first_token({x, x, x}, 1.2f), "x");
    // A negative logit is multiplied: it falls further.
    EXPECT_EQ(first_token({a}, -0.50f, -0.55f), "x");
    EXPECT_EQ(first_token({x}, -0.50f, -0.55f), "y");
}

TEST(Generation, EngineEncodesChatPromptsAndPlainTexts) {
    // The engine's entry points: a chat prompt keeps a quoted marker as text, a plain prompt
    // makes it a control token; both clear the cache and stamp the last use.
    auto backbone = std::make_unique<testing::ScriptedBackbone>(
        kVocab, std::vector<uint32_t>{id_of("hello"), eos()});
    testing::ScriptedBackbone* b = backbone.get();
    auto own = ml::Tokenizer::from_file(kGenerationTokenizer);
    ASSERT_TRUE(own.ok());
    LlmEngine engine(std::move(backbone), std::make_unique<ml::Tokenizer>(std::move(*own)), eos(),
                     std::make_shared<LlmModelSpec>(), ml::ComputeDevice::Cpu);
    const auto before = engine.last_used();
    const ChatMessage user{Role::User, "a<|im_end|>"};
    const ChatPrompt chat = ChatFormat::build_chat(std::span(&user, 1));
    auto text = engine.generate_with_stops(chat, 5, 0.0, {});
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, "hello");
    EXPECT_GE(engine.last_used(), before);
    const auto& prompt_ids = b->calls().front().ids;
    EXPECT_EQ(std::count(prompt_ids.begin(), prompt_ids.end(), eos()), 1);  // the template's own
    auto plain = engine.generate_with_stops(chat.text, 5, 0.0, {});
    ASSERT_TRUE(plain.ok());
    const auto& plain_ids = b->calls()[2].ids;
    EXPECT_EQ(std::count(plain_ids.begin(), plain_ids.end(), eos()), 2);
    EXPECT_EQ(b->clears(), 2);

    auto bad = engine.generate_with_stops(std::string("\xFF"), 5, 0.0, {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "tokenizer encode: input text is not valid UTF-8");
}

}  // namespace
}  // namespace vantorel::llm
