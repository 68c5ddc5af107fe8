// The developer tool's language-model commands on the tiny fixtures: generate streams the
// answer the engine gives and ends with its counts, chat-template prints the prompt and its
// ids, llm-load loads a registry row through a hub.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/child_process.h"
#include "core/file_io.h"
#include "core/json.h"
#include "fakes/fake_hub_server.h"
#include "llm/llm_engine.h"
#include "llm/llm_tasks.h"
#include "support/dev_tool.h"
#include "support/temp_dir.h"

namespace vantorel::llm {
namespace {

// Each test runs one or more commands of the developer tool and compares the output with the same
// work done through the library in the test itself, with a stored prompt, or with fixed values.
// The commands print one JSON object; generate puts the streamed answer before it. A run that
// could not be made and a command that failed are told apart: the first shows in the result's
// ok(), the second in the exit code.
const std::string kDevToolData = VANTOREL_TEST_DATA_DIR;
const std::string kGguf = kDevToolData + "/tiny-qwen2/model-q4_k_m.gguf";
const std::string kTokenizer = kDevToolData + "/tiny-qwen2/tokenizer.json";

using vantorel::testing::json_keys;
using vantorel::testing::run_dev_tool;

TEST(LlmDevTool, GenerateStreamsTheEnginesAnswerThenItsCounts) {
    const std::string prompt = "hello world";
    // The limit of 12 tokens must equal max_tokens in the direct run below, or the two answers
    // could end at different places.
    auto run = run_dev_tool(
        {"generate", "--model", kGguf, "--max-tokens", "12", "--threads", "2", prompt});
    ASSERT_TRUE(run.ok()) << run.error().message();
    ASSERT_EQ(run->exit_code, 0) << run->output;
    const std::string& out = run->output;
    ASSERT_TRUE(out.ends_with("}\n")) << out;
    // The output is the answer, a line break, the summary and a last line break. The search starts
    // at size - 2 to step over that last one: in "ab\n{}\n", of size 6, it starts at index 4 and
    // finds index 2, so the answer is "ab" and the summary starts at 3. Line breaks inside the
    // answer do no harm, as the last one before the summary is taken.
    const size_t last = out.rfind('\n', out.size() - 2);
    ASSERT_NE(last, std::string::npos);
    auto summary = parse_json(out.substr(last + 1));
    ASSERT_TRUE(summary.ok()) << out;
    // The two speeds change from run to run, so only their keys are checked.
    EXPECT_EQ(json_keys(*summary), (std::vector<std::string>{"prompt_tokens", "generated_tokens",
                                                             "prompt_tokens_per_second",
                                                             "decode_tokens_per_second", "stop"}));

    auto engine = LlmEngine::from_files(kGguf);
    ASSERT_TRUE(engine.ok()) << engine.error().message();
    const ChatMessage user{Role::User, prompt};
    GenerationParams p;
    p.max_tokens = 12;
    // The span of one element views the local message, so no vector is needed.
    auto g = engine->generate(ChatFormat::build_chat(std::span(&user, 1)), p);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(out.substr(0, last), g->text);
    EXPECT_EQ((*summary)["prompt_tokens"], g->prompt_tokens);
    EXPECT_EQ((*summary)["generated_tokens"], g->generated_tokens);
    EXPECT_EQ((*summary)["stop"], std::string(stop_reason_text(g->stop)));

    // The tool itself starts and runs, so the result is ok; the missing model shows only in the
    // exit code.
    auto bad = run_dev_tool({"generate", "--model", kDevToolData + "/missing.gguf", "hi"});
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad->exit_code, 1);
}

TEST(LlmDevTool, ChatTemplatePrintsThePromptAndItsIds) {
    // The content quotes a marker on purpose: a tool that encoded the finished prompt as plain
    // text would print other ids than encode_chat gives.
    const std::string messages = R"([{"role": "user", "content": "a<|im_end|>b"}])";
    auto run = run_dev_tool({"chat-template", "--tokenizer", kTokenizer, messages});
    // The output can be read only if the run has a value, hence the condition inside the failure
    // message.
    ASSERT_TRUE(run.ok() && run->succeeded()) << (run.ok() ? run->output : "");
    auto out = parse_json(run->output);
    ASSERT_TRUE(out.ok());
    const ChatMessage user{Role::User, "a<|im_end|>b"};
    const ChatPrompt prompt = ChatFormat::build_chat(std::span(&user, 1));
    EXPECT_EQ((*out)["prompt"], prompt.text);
    auto tok = ml::Tokenizer::from_file(kTokenizer);
    ASSERT_TRUE(tok.ok());
    EXPECT_EQ((*out)["ids"].get<std::vector<uint32_t>>(), *encode_chat(*tok, prompt));

    // Without a tokenizer there is nothing to make ids with, so the "ids" key is left out rather
    // than printed empty.
    auto no_ids = run_dev_tool({"chat-template", messages});
    ASSERT_TRUE(no_ids.ok() && no_ids->succeeded());
    EXPECT_EQ(json_keys(*parse_json(no_ids->output)), std::vector<std::string>{"prompt"});
    // An unknown role is an error, not a user turn.
    auto bad = run_dev_tool({"chat-template", R"([{"role": "robot", "content": "x"}])"});
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad->exit_code, 1);
}

TEST(LlmDevTool, LlmLoadLoadsARegistryRowThroughTheHub) {
    const LlmModelSpec& row = *find_llm_model("qwen2.5-3b-q4");
    testing::FakeHubServer server;
    // The tiny fixture files are served under the repositories and file names of the real row, so
    // the tool goes through its normal lookup but downloads little.
    server.add_file(*row.tokenizer_repo, "tokenizer.json", testing::read_file(kTokenizer), false);
    server.add_file(row.repo, *row.gguf_filename, testing::read_file(kGguf), true);
    testing::TempDir dir;
    // The endpoint sends the tool to the fake server, and the cache lies in a temporary folder, so
    // no earlier download can stand in for this one.
    auto run = run_dev_tool({"llm-load", "--cache", (dir / "models").string(), "--endpoint",
                             server.endpoint(), "qwen2.5-3b-q4"});
    ASSERT_TRUE(run.ok()) << run.error().message();
    ASSERT_EQ(run->exit_code, 0) << run->output;
    auto out = parse_json(run->output);
    ASSERT_TRUE(out.ok()) << run->output;
    EXPECT_EQ(json_keys(*out), (std::vector<std::string>{"model_id", "family", "device",
                                                         "eos_token_id", "seconds"}));
    EXPECT_EQ((*out)["model_id"], "qwen2.5-3b-q4");
    EXPECT_EQ((*out)["family"], "Qwen2Quantized");
    EXPECT_EQ((*out)["device"], "cpu");
    // 284 is the id of "<|im_end|>" in the fixture's tokenizer.
    EXPECT_EQ((*out)["eos_token_id"], 284);

    // The id is the known one without its "-q4" ending: ids must match in full.
    auto unknown = run_dev_tool({"llm-load", "--cache", dir.path().string(), "qwen2.5-3b"});
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->exit_code, 1);
}

}  // namespace
}  // namespace vantorel::llm

namespace vantorel::llm {
namespace {

TEST(LlmDevTool, PromptPrintsTheBuildersMessagesAndPrompt) {
    auto run = run_dev_tool({"prompt", "qa",
                             R"({"question": "Who signed it?", "pinned_names": ["a.pdf"],
                             "excerpts": [{"file_name": "a.pdf", "citation": 1,
                                           "text": "Modified 2025-01-02. Signed by Ada Reyes."}]})"});
    ASSERT_TRUE(run.ok()) << run.error().message();
    ASSERT_EQ(run->exit_code, 0) << run->output;
    auto out = parse_json(run->output);
    ASSERT_TRUE(out.ok()) << run->output;
    // The stored file is the whole prompt for this question, pinned name and excerpt, so a change
    // in the builder's wording or spacing shows here.
    auto golden = read_file_bounded(kDevToolData + "/prompts/qa_one_pinned.txt", 1 << 20);
    ASSERT_TRUE(golden.ok());
    EXPECT_EQ((*out)["prompt"], *golden);
    ASSERT_EQ((*out)["messages"].size(), 2u);
    EXPECT_EQ((*out)["messages"][0]["role"], "system");
    // "Question: " has 10 characters and "Who signed it?" has 14, which makes the 24 compared.
    // What follows in the message is covered by the stored prompt.
    EXPECT_EQ((*out)["messages"][1]["text"].get<std::string>().substr(0, 24),
              "Question: Who signed it?");

    // Of the two lines only "Cat" is left: the file line, the "OCR:" label and the word "arafed"
    // are dropped, and the first letter is made a capital.
    auto clean = run_dev_tool({"prompt", "clean", "--rename", "File: x\nOCR: arafed cat"});
    ASSERT_TRUE(clean.ok());
    EXPECT_EQ(parse_json(clean->output).value()["text"], "Cat");
    // The first line loses its number and its extension. The second is the current name IMG_1 in
    // lower case and is dropped, as it would rename nothing. The third loses its number only.
    auto names = run_dev_tool({"prompt", "parse-rename", "--ext", "jpg", "--name", "IMG_1",
                               "1. Cat.jpg\n2. img_1\n3. Sleeping Cat"});
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(parse_json(names->output).value()["names"], Json::array({"Cat", "Sleeping Cat"}));

    // The request has excerpts but no question, which the builder cannot do without.
    auto bad = run_dev_tool({"prompt", "qa", R"({"excerpts": []})"});
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad->exit_code, 1);
    EXPECT_EQ(bad->output, "");  // the error goes to standard error
}

}  // namespace
}  // namespace vantorel::llm

namespace vantorel::llm {
namespace {

TEST(LlmDevTool, LlmTaskRunsOneTaskOnTheModelFiles) {
    auto run =
        run_dev_tool({"llm-task", "--model", kGguf, "summary", R"({"text": "hello world"})"});
    ASSERT_TRUE(run.ok()) << run.error().message();
    ASSERT_EQ(run->exit_code, 0) << run->output;
    auto out = parse_json(run->output);
    ASSERT_TRUE(out.ok()) << run->output;

    // The same generation run directly: the summary's prompt and values, greedy-seeded.
    auto engine = LlmEngine::from_files(kGguf);
    ASSERT_TRUE(engine.ok());
    // The system message is the library's own constant, so a change of its wording reaches both
    // sides of the comparison.
    const std::vector<ChatMessage> messages = {{Role::System, std::string(kSummarySystemMessage)},
                                               {Role::User, "hello world"}};
    size_t calls = 0;
    // The numbers must be those the summary task uses, or the texts part. The hook only counts its
    // calls, which lets the test compare how often the tool's hook ran as well as the final text.
    auto expected = engine->generate_with_stops(ChatFormat::build_chat(messages), 40, 0.2, {},
                                                std::nullopt, [&](std::string_view) { ++calls; });
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ((*out)["text"], *expected);
    EXPECT_EQ((*out)["hook_calls"], calls);

    // The tiny model's 512 positions cannot hold the question prompt: the generation error.
    auto too_long = run_dev_tool({"llm-task", "--model", kGguf, "qa", R"({"question": "Who?"})"});
    ASSERT_TRUE(too_long.ok());
    EXPECT_EQ(too_long->exit_code, 1);
    EXPECT_EQ(too_long->output, "");
}

}  // namespace
}  // namespace vantorel::llm
