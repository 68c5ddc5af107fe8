#include "app/command_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>

#include "app/command_table.h"
#include "commands/command_names.h"
#include "support/log_capture.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// Dispatches and waits for the one reply.
Result<Json> call(CommandDispatcher& d, const std::string& name, std::optional<Json> args,
                  const std::string& window = "main") {
    // The promise works for both ways of running a body: an inline reply is stored before the wait
    // begins, and a reply from another thread wakes it. It takes one result only; a second
    // `set_value` would throw.
    std::promise<Result<Json>> done;
    auto future = done.get_future();
    d.dispatch(name, std::move(args), window,
               [&done](Result<Json> r) { done.set_value(std::move(r)); });
    // The bound turns a reply that is late or never sent into an ordinary error, so a comparison
    // fails instead of the test run hanging.
    if (future.wait_for(10s) != std::future_status::ready) return Error("no reply");
    return future.get();
}

// A success is wrapped rather than dropped, so an unexpected one shows in the failure text: a
// reply of 7 reads `<ok 7>`, which matches no expected error.
std::string error_of(const Result<Json>& r) {
    return r.ok() ? "<ok " + dump_json(*r) + ">" : r.error().message();
}

class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CommandTable table;
        table.add("get_file_chunks", CommandRuns::AsTask,
                  [this](CommandContext& c) -> Result<Json> {
                      // On a bad argument the macro returns from the body here, so the counter
                      // below counts just the runs that got a usable id.
                      VANTOREL_ASSIGN_OR_RETURN(int64_t id, c.args.required<int64_t>("fileId"));
                      ++bodies_run_;
                      return Json{{"file_id", id}};
                  });
        table.add("update_hotkeys", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
            VANTOREL_ASSIGN_OR_RETURN(auto primary, c.args.required<std::string>("primary"));
            VANTOREL_ASSIGN_OR_RETURN(auto secondary, c.args.optional<std::string>("secondary"));
            // `Json()` is null, so the `secondary` key stays in the reply even when no value was
            // given.
            return Json{{"primary", primary}, {"secondary", secondary ? Json(*secondary) : Json()}};
        });
        table.add("add_folder", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
            VANTOREL_ASSIGN_OR_RETURN(auto path, c.args.required<std::string>("path"));
            return Json(path);
        });
        // Echoes the caller's window, which lets a test see that the name given to `dispatch`
        // reaches the body.
        table.add("get_folders", CommandRuns::AsTask,
                  [](CommandContext& c) -> Result<Json> { return Json(c.window); });
        // Blocks its thread until a test opens the latch. A test that dispatches this command must
        // count the latch down, or no reply comes.
        table.add("search", CommandRuns::AsTask, [this](CommandContext&) -> Result<Json> {
            release_search_.wait();
            return Json("search");
        });
        table.add("get_stats", CommandRuns::AsTask,
                  [](CommandContext&) -> Result<Json> { return Json("stats"); });
        table.add("clear_index", CommandRuns::AsTask,
                  [](CommandContext&) -> Result<Json> { return Error("indexing_in_progress"); });
        state_ = std::make_shared<AppState>();
        // The table is moved from here, so commands have to be added above this line.
        dispatcher_ = std::make_unique<CommandDispatcher>(std::move(table), state_, AppHandle{});
    }

    // Atomic because bodies registered as tasks may run off the test's thread.
    std::atomic<int> bodies_run_{0};
    // Single use: one count_down opens it for good, and each test gets a fresh fixture with a
    // closed one.
    std::latch release_search_{1};
    std::shared_ptr<AppState> state_;
    // Declared last and so destroyed first, while the latch and counter that bodies reach through
    // `this` still exist.
    std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(DispatcherTest, NamesMatchExactly) {
    // The near misses cover case folding, trimming on either side and prefix matching; a lookup
    // doing one of these would find `search`.
    for (std::string name : {"Search", "search ", " search", "searc", "no_such_command"}) {
        EXPECT_EQ(error_of(call(*dispatcher_, name, Json::object())),
                  "Command " + name + " not found");
    }
    EXPECT_EQ(dump_json(*call(*dispatcher_, "get_stats", Json::object())), "\"stats\"");
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheKeyAndTheCommand) {
    const std::string prefix = "invalid args `fileId` for command `get_file_chunks`: ";
    EXPECT_EQ(error_of(call(*dispatcher_, "get_file_chunks", Json::object())),
              prefix + "command get_file_chunks missing required key fileId");
    // No coercion: a string of digits is still a string, and the message quotes it as JSON.
    EXPECT_EQ(error_of(call(*dispatcher_, "get_file_chunks", Json{{"fileId", "7"}})),
              prefix + "invalid type: string \"7\", expected i64");
    EXPECT_EQ(error_of(call(*dispatcher_, "get_file_chunks", Json{{"fileId", nullptr}})),
              prefix + "invalid type: null, expected i64");
    // The argument key is `fileId`; the spelling used in the reply counts as an unknown key, so
    // the required one is reported missing.
    EXPECT_EQ(error_of(call(*dispatcher_, "get_file_chunks", Json{{"file_id", 7}})),
              prefix + "command get_file_chunks missing required key fileId");
    // `nullopt` stands for a call whose payload was not JSON, which has its own message, distinct
    // from an empty object's.
    EXPECT_EQ(error_of(call(*dispatcher_, "get_file_chunks", std::nullopt)),
              prefix +
                  "command get_file_chunks expected a value for key fileId but the IPC call used a "
                  "bytes payload");
    // Still zero after five failed calls: each left the body before the increment.
    EXPECT_EQ(bodies_run_.load(), 0);
    EXPECT_EQ(dump_json(*call(*dispatcher_, "get_file_chunks", Json{{"fileId", 7}})),
              R"({"file_id":7})");
}

TEST_F(DispatcherTest, OptionalKeysMayBeMissingOrNullAndUnknownKeysAreIgnored) {
    EXPECT_EQ(dump_json(*call(*dispatcher_, "update_hotkeys", Json{{"primary", "Alt+Space"}})),
              R"({"primary":"Alt+Space","secondary":null})");
    EXPECT_EQ(dump_json(*call(*dispatcher_, "update_hotkeys",
                              Json{{"primary", "Alt+Space"}, {"secondary", nullptr}})),
              R"({"primary":"Alt+Space","secondary":null})");
    EXPECT_EQ(error_of(call(*dispatcher_, "update_hotkeys", Json{{"secondary", "F1"}})),
              "invalid args `primary` for command `update_hotkeys`: command update_hotkeys missing "
              "required key primary");
    EXPECT_EQ(dump_json(*call(*dispatcher_, "add_folder",
                              Json{{"path", "/data"}, {"recursive", true}, {"state", 1}})),
              "\"/data\"");
    EXPECT_EQ(dump_json(*call(*dispatcher_, "get_folders", Json{{"anything", 1}}, "search")),
              "\"search\"");
}

TEST_F(DispatcherTest, AWindowWithoutTheGrantIsRefusedBeforeTheArgumentsAreRead) {
    // Window names are compared exactly, so `Main` gets no grant although `main` has one. For the
    // empty name the message ends in the space after "window".
    for (const std::string window : {"preview", "", "Main"}) {
        EXPECT_EQ(error_of(call(*dispatcher_, "get_file_chunks", Json{{"fileId", 7}}, window)),
                  "get_file_chunks not allowed on window " + window);
        // These arguments would give the bytes payload error if they were read first; getting the
        // window error proves the order.
        EXPECT_EQ(error_of(call(*dispatcher_, "get_file_chunks", std::nullopt, window)),
                  "get_file_chunks not allowed on window " + window);
    }
    EXPECT_EQ(bodies_run_.load(), 0);
    // A name that is no command stays unknown, whichever window asks.
    EXPECT_EQ(error_of(call(*dispatcher_, "no_such_command", Json::object(), "preview")),
              "Command no_such_command not found");
    for (const std::string window : {"main", "search", "tray-popup"})
        EXPECT_EQ(dump_json(*call(*dispatcher_, "get_file_chunks", Json{{"fileId", 7}}, window)),
                  R"({"file_id":7})");
}

TEST_F(DispatcherTest, BodyErrorsPassThroughUnchanged) {
    EXPECT_EQ(error_of(call(*dispatcher_, "clear_index", Json::object())), "indexing_in_progress");
}

TEST_F(DispatcherTest, TaskBodiesRunConcurrently) {
    std::promise<Result<Json>> slow;
    // The callback holds `slow` by reference, so the promise has to outlive the reply awaited
    // below.
    dispatcher_->dispatch("search", Json::object(), "search",
                          [&slow](Result<Json> r) { slow.set_value(std::move(r)); });
    // The stats call answers while the search is still held.
    EXPECT_EQ(dump_json(*call(*dispatcher_, "get_stats", Json::object())), "\"stats\"");
    auto future = slow.get_future();
    // A zero wait only polls. Timeout here means the search is still blocked, so the stats reply
    // did overtake it.
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    release_search_.count_down();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(dump_json(*future.get()), "\"search\"");
}

TEST(DispatcherState, BodiesAreRefusedBeforeTheStateIsPlaced) {
    CommandTable table;
    table.add("get_stats", CommandRuns::AsTask,
              [](CommandContext&) -> Result<Json> { return Json(1); });
    // The body never touches the state, yet a null one is enough for the dispatcher to refuse the
    // command.
    CommandDispatcher d(std::move(table), nullptr, AppHandle{});
    EXPECT_EQ(error_of(call(d, "get_stats", Json::object())),
              "state not managed for field `state` on command `get_stats`");
}

TEST(CommandTableTest, ListsEveryCommandOnceAndAnswersThePendingQueryInTheHandler) {
    auto names = all_command_names();
    std::set<std::string_view> unique(names.begin(), names.end());
    // The set drops duplicates, so the sizes agree only when no name is listed twice.
    EXPECT_EQ(unique.size(), names.size());
    EXPECT_TRUE(is_command_name("take_pending_service_query"));
    EXPECT_FALSE(is_command_name("Search"));

    auto state = std::make_shared<AppState>();
    state->pending_service_query.set(std::string("quarterly report"));
    CommandDispatcher d(build_command_table(), state, AppHandle{});
    // Answered before dispatch returns: no pool thread is involved.
    std::optional<Result<Json>> reply;
    // Dispatches directly because `call` would wait, and so hide a reply that arrived later from
    // another thread.
    d.dispatch("take_pending_service_query", Json::object(), "search",
               [&reply](Result<Json> r) { reply = std::move(r); });
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(dump_json(**reply), "\"quarterly report\"");
    // The first query consumed the stored text, so asking again gives null.
    EXPECT_EQ(dump_json(*call(d, "take_pending_service_query", Json::object())), "null");
    // A listed command without a body yet is unknown to the dispatcher.
    const CommandTable table = build_command_table();
    // One listed name without a body is enough, hence the break. The table is built afresh because
    // the dispatcher took the first.
    for (std::string_view name : names) {
        if (table.find(name) != nullptr) continue;
        const std::string listed(name);
        EXPECT_EQ(error_of(call(d, listed, Json::object())), "Command " + listed + " not found");
        break;
    }
}

TEST(CommandTableTest, DevDriverResultChecksItsArguments) {
    CommandDispatcher d(build_command_table(), std::make_shared<AppState>(), AppHandle{});
    EXPECT_EQ(
        dump_json(*call(d, "dev_driver_result", Json{{"id", 3}, {"ok", true}, {"json", "{}"}})),
        "null");
    // The other two arguments have the right types, so the sign of `id` alone causes the error: -1
    // is an integer but outside the unsigned range.
    EXPECT_EQ(error_of(call(d, "dev_driver_result", Json{{"id", -1}, {"ok", true}, {"json", ""}})),
              "invalid args `id` for command `dev_driver_result`: invalid value: integer `-1`, "
              "expected u64");
}

TEST(CommandTableTest, DevVerifyHooksFollowTheEnvironmentAndLogOneLine) {
    // One dispatcher serves all the cases while the variable changes between calls, so the value
    // has to be read at call time, not at construction.
    CommandDispatcher d(build_command_table(), std::make_shared<AppState>(), AppHandle{});
    struct Case {
        const char* value;  // null: unset
        const char* reply;
    };
    // Unset, empty and bytes that are not valid UTF-8 all answer null; other values come back as
    // given.
    for (const Case& c : std::vector<Case>{{nullptr, "null"},
                                           {"", "null"},
                                           {"\xff\xfe", "null"},
                                           {"matchpill", "\"matchpill\""},
                                           {"showcase", "\"showcase\""}}) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr)
            ::unsetenv("VANTOREL_DEV_VERIFY");
        else
            ::setenv("VANTOREL_DEV_VERIFY", c.value, 1);
        EXPECT_EQ(dump_json(*call(d, "dev_verify_mode", Json::object())), c.reply);
    }
    ::unsetenv("VANTOREL_DEV_VERIFY");

    testing::LogCapture log;
    EXPECT_EQ(dump_json(*call(d, "dev_verify_log", Json{{"message", "step 1 ok"}})), "null");
    EXPECT_EQ(dump_json(*call(d, "dev_verify_log", Json{{"message", ""}})), "null");
    EXPECT_EQ(dump_json(*call(d, "dev_verify_log",
                              Json{{"message", "forged\n2026-01-01 ERROR fake line"}})),
              "null");
    EXPECT_EQ(error_of(call(d, "dev_verify_log", Json::object())),
              "invalid args `message` for command `dev_verify_log`: command dev_verify_log missing "
              "required key message");
    EXPECT_EQ(error_of(call(d, "dev_verify_log", Json{{"message", 3}})),
              "invalid args `message` for command `dev_verify_log`: invalid type: integer `3`, "
              "expected a string");
    // Keeps the tagged lines only, so unrelated log output cannot disturb the count or the
    // indexes.
    std::vector<std::string> lines;
    for (const std::string& l : log.lines())
        if (l.find("[dev-verify]") != std::string::npos) lines.push_back(l);
    // Five calls, three lines: the two with bad arguments log nothing, and the message with a line
    // break stays one entry. An assertion, since the indexing below needs all three.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("[dev-verify] step 1 ok")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[dev-verify] ")) << lines[1];
    EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
    // The line break is written as a backslash and an `n`, so text after it cannot pass for a log
    // entry of its own.
    EXPECT_TRUE(lines[2].ends_with("[dev-verify] forged\\n2026-01-01 ERROR fake line")) << lines[2];
}

}  // namespace
}  // namespace vantorel
