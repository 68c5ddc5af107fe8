/*
 * Checks a board that receives model events, keeps the latest status and error under one key per
 * model, and passes the events on to another sink. The table sends one event to a fresh board and
 * compares both the entry and the forwarded event. A separate test sends several events to one
 * board to show how newer ones replace what was stored.
 */
#include "core/model_status_board.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace vantorel {
namespace {

// One row of the table: the event to send and the entry expected under key afterwards. An empty
// status means that the board holds none for that key. The name becomes part of the test's name,
// so it has to be unique and made of letters, digits or underscores.
struct BoardCase {
    const char* name;
    const char* event;
    Json payload;
    const char* key;
    std::optional<std::string> status;
    std::optional<std::string> error;
};

class BoardCases : public ::testing::TestWithParam<BoardCase> {};

TEST_P(BoardCases, RecordsTheLastStatusAndForwardsTheEvent) {
    const BoardCase& c = GetParam();
    // The test keeps its own pointer to the sink so that it can read what the board forwarded.
    auto pages = std::make_shared<RecordingEventSink>();
    ModelStatusBoard board(pages);
    board.emit(c.event, c.payload);
    const ModelStatusEntry e = board.entry(c.key);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.error, c.error);
    // An empty optional differs from "failed", so a key without a status does not count as failed.
    EXPECT_EQ(e.failed(), c.status == std::optional<std::string>("failed"));
    // Forwarding does not depend on whether the board understood the event: the rows that leave
    // the entry empty expect it too.
    ASSERT_EQ(pages->events().size(), 1u);
    EXPECT_EQ(pages->events()[0].name, c.event);
    EXPECT_EQ(pages->events()[0].payload, c.payload);
}

// The llm-status payload is an object, and the status is derived from it: loading gives "loading",
// loaded gives "ready", a non-empty error gives "failed" with its text, and none of these gives no
// status.
INSTANTIATE_TEST_SUITE_P(
    Events, BoardCases,
    ::testing::Values(
        BoardCase{"TextFailed", "model-status", Json("failed"), "embedder", "failed", {}},
        BoardCase{
            "TextDownloading", "model-status", Json("downloading"), "embedder", "downloading", {}},
        BoardCase{"ClipReady", "clip-status", Json("ready"), "clip", "ready", {}},
        BoardCase{"CaptionerFailed", "captioner-status", Json("failed"), "captioner", "failed", {}},
        BoardCase{"LlmLoading",
                  "llm-status",
                  Json{{"loaded", false}, {"loading", true}, {"model_id", "qwen2.5-0.5b"}},
                  "llm",
                  "loading",
                  {}},
        BoardCase{"LlmLoaded",
                  "llm-status",
                  Json{{"loaded", true}, {"loading", false}, {"model_id", "qwen2.5-0.5b"}},
                  "llm",
                  "ready",
                  {}},
        BoardCase{"LlmError", "llm-status",
                  Json{{"loaded", false}, {"loading", false}, {"error", "ai_disabled"}}, "llm",
                  "failed", "ai_disabled"},
        BoardCase{"LlmEmptyErrorIsNoFailure",
                  "llm-status",
                  Json{{"loaded", false}, {"loading", false}, {"error", ""}},
                  "llm",
                  {},
                  {}},
        BoardCase{"LlmUnload",
                  "llm-status",
                  Json{{"loaded", false}, {"model_id", nullptr}},
                  "llm",
                  {},
                  {}},
        // Events of other names, and payloads of another form, leave every key as it was.
        BoardCase{"OtherEvent", "task-state", Json(nullptr), "embedder", {}, {}},
        BoardCase{"ObjectTextStatus", "model-status", Json{{"x", 1}}, "embedder", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelStatusBoard, ALaterEventReplacesAFailureAndItsText) {
    // No sink is given here, so the board just records.
    ModelStatusBoard board;
    board.record_failure("embedder", "Failed to load model: no config.json");
    EXPECT_TRUE(board.entry("embedder").failed());
    EXPECT_EQ(board.entry("embedder").error, "Failed to load model: no config.json");
    board.emit("model-status", Json("ready"));
    EXPECT_FALSE(board.entry("embedder").failed());
    EXPECT_EQ(board.entry("embedder").error, std::nullopt);
    EXPECT_EQ(board.entry("embedder").status, "ready");

    board.emit("llm-status", Json{{"loaded", false}, {"loading", false}, {"error", "boom"}});
    // An unload carries no error, so it clears the "boom" failure and leaves no status.
    board.emit("llm-status", Json{{"loaded", false}, {"model_id", nullptr}});
    EXPECT_EQ(board.entry("llm").status, std::nullopt);
    // One key's news never touches another's.
    EXPECT_EQ(board.entry("clip").status, std::nullopt);
}

}  // namespace
}  // namespace vantorel
