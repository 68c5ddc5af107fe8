// The developer tool's question paths over a folder indexed by `vantorel-dev index`, with the
// tiny GGUF model as the chat model: `qa-context` prints the gathered context, and `cmd --llm`
// runs `qa_query` through the dispatcher, whose prompt the tiny model's 512 positions cannot
// hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "core/json.h"
#include "fakes/reply_engine.h"
#include "support/dev_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

using vantorel::testing::dev_tool_path;
using vantorel::testing::json_keys;

// One indexed folder for the whole suite: the runs only read it.
struct DevQuestion : ::testing::Test {
    static inline std::unique_ptr<testing::TempDir> folder;
    const testing::TempDir& tmp = *folder;
    const fs::path share = tmp / "share";
    const fs::path data = share / "com.vantorel.app";

    struct Run {
        int status;
        std::string out;
        std::string err;
    };
    static Run run_in(const testing::TempDir& dir, std::vector<std::string> args) {
        std::vector<std::string> argv = {"env", "XDG_DATA_HOME=" + (dir / "share").string(),
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                                         dev_tool_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        Run r;
        r.status = testing::run_program_with_errors(argv, dir / "out.txt", dir / "err.txt");
        r.out = testing::read_file(dir / "out.txt");
        r.err = testing::read_file(dir / "err.txt");
        return r;
    }
    Run run(std::vector<std::string> args) const { return run_in(tmp, std::move(args)); }

    static void SetUpTestSuite() {
        folder = std::make_unique<testing::TempDir>();
        const testing::TempDir& dir = *folder;
        const fs::path data = dir / "share/com.vantorel.app";
        fs::create_directories(dir / "docs");
        testing::write_file(dir / "docs/invoice.txt",
                            "Invoice 2291 for the garden work. The invoice total is 1,250 EUR, "
                            "due at the end of March.");
        testing::write_file(dir / "docs/recipe.txt",
                            "Boil the pasta for nine minutes and add a pinch of salt.");
        const Run indexed =
            run_in(dir, {"index", "--data-dir", data.string(), (dir / "docs").string()});
        ASSERT_EQ(indexed.status, 0) << indexed.err;
        const Run set = run_in(
            dir, {"db", "setting", "--data-dir", data.string(), "performance_profile", "balanced"});
        ASSERT_EQ(set.status, 0) << set.err;
    }
    static void TearDownTestSuite() { folder.reset(); }
};

TEST_F(DevQuestion, QaContextPrintsTheGatheredContext) {
    const Run r = run({"qa-context", "--data-dir", data.string(), "--llm", testing::kTinyQwen2Gguf,
                       "invoice total"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto parsed = parse_json(r.out);
    ASSERT_TRUE(parsed.ok()) << r.out;
    const Json& out = *parsed;
    EXPECT_EQ(json_keys(out), (std::vector<std::string>{"search_text", "probe", "hyde", "citations",
                                                        "excerpts", "pinned_names", "empty_text"}));
    EXPECT_EQ(json_keys(out["hyde"]), (std::vector<std::string>{"ran", "error"}));
    EXPECT_TRUE(out["search_text"].get<std::string>().starts_with("invoice total"));
    ASSERT_FALSE(out["citations"].empty());
    EXPECT_EQ(out["citations"][0]["filename"], "invoice.txt");
    ASSERT_EQ(out["excerpts"].size(), out["citations"].size());
    EXPECT_EQ(json_keys(out["excerpts"][0]), (std::vector<std::string>{"n", "file_name", "text"}));
    EXPECT_EQ(out["excerpts"][0]["n"], 1);
    EXPECT_NE(out["excerpts"][0]["text"].get<std::string>().find("invoice total is 1,250 EUR"),
              std::string::npos);
    EXPECT_TRUE(out["empty_text"].is_null());
    EXPECT_EQ(out["pinned_names"], Json::array());

    // A pin that matches nothing: the pinned empty-context text, and no retry.
    const Run pinned = run({"qa-context", "--data-dir", data.string(), "--pin", "999999", "--llm",
                            testing::kTinyQwen2Gguf, "invoice total"});
    ASSERT_EQ(pinned.status, 0) << pinned.err;
    const Json none = parse_json(pinned.out).value();
    EXPECT_EQ(none["citations"], Json::array());
    EXPECT_EQ(none["hyde"]["ran"], false);
    EXPECT_EQ(none["empty_text"],
              "The pinned document(s) don't contain anything matching that question.");

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"qa-context", "--data-dir", data.string(), "--pin", "x1", "q"},
          std::vector<std::string>{"qa-context", "--data-dir", data.string(), "--llm",
                                   (tmp / "nothing.gguf").string(), "q"},
          std::vector<std::string>{"qa-context", "--data-dir", data.string()}}) {
        const Run refused = run(bad);
        EXPECT_EQ(refused.status, 1) << bad[3];
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(refused.err.starts_with("vantorel-dev: ")) << refused.err;
    }
}

TEST_F(DevQuestion, CmdWithTheTinyModelEndsTheAnswerWithItsContextError) {
    const Run r = run({"cmd", "--llm", testing::kTinyQwen2Gguf, "qa_query",
                       R"({"qaId":"q1","question":"invoice total","history":null,)"
                       R"("pinnedFileIds":null})"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    // The question's events among whatever else the state and the log wrote there.
    std::vector<Json> events;
    size_t start = 0;
    while (start < r.err.size()) {
        size_t end = r.err.find('\n', start);
        if (end == std::string::npos) end = r.err.size();
        auto line = parse_json(r.err.substr(start, end - start));
        start = end + 1;
        if (line.ok() && line->is_object() && line->value("event", "").starts_with("qa-"))
            events.push_back(*line);
    }
    ASSERT_EQ(events.size(), 2u) << r.err;
    EXPECT_EQ(events[0]["event"], "qa-citations");
    EXPECT_EQ(events[0]["payload"]["qa_id"], "q1");
    EXPECT_FALSE(events[0]["payload"]["citations"].empty());
    EXPECT_EQ(events[1]["event"], "qa-error");
    const std::string error = events[1]["payload"]["error"];
    EXPECT_NE(error.find("pass the context length of 512"), std::string::npos) << error;

    const Run missing = run({"cmd", "--llm", (tmp / "nothing.gguf").string(), "get_stats"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no such file or folder"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace vantorel
