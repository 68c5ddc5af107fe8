// The question commands through the application's dispatcher over a whole shared state whose
// language models are the reply engine: their argument errors, the window grants, an answer's
// events, the one follow-up cache of the state, and the state's memory figure and index-run
// flag as the low-memory gate reads them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chat/followup_cache.h"
#include "commands/command_harness.h"
#include "fakes/reply_engine.h"

namespace vantorel {
namespace {

using testing::CommandHarness;
using testing::ReplyKind;
using testing::ReplyScript;

// Called as missing(command, argument) for an absent argument; the alias below takes a third part,
// the detail of a wrong type or a faulty list element.
const auto& missing = testing::missing_arg_text;
const auto& chat_commands_invalid = testing::invalid_arg_text;

// A failed read is recorded as a test failure before the empty list is returned, so a check for no
// rows cannot pass unnoticed on a database error. EXPECT is used because ASSERT needs a function
// returning void.
std::vector<ChatJobRecord> must_rows(const CommandHarness& h, const std::string& conversation) {
    auto rows = h.db().get_chat_conversation(conversation);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<ChatJobRecord>{};
}

// One text file about a lease, with a scripted reply for questions and one for follow-ups. script
// is declared before h because the lambda given to h reads it through this.
struct ChatCommands : ::testing::Test {
    std::shared_ptr<ReplyScript> script = std::make_shared<ReplyScript>();
    CommandHarness h{[this](HeadlessOptions& o) {
        o.llm_loader = testing::reply_loader(script);
        o.recommended_profile = [] { return PerformanceProfile::Balanced; };
    }};
    // Id of the stored file, which a citation has to name; 0 if the insert failed.
    int64_t lease = 0;

    ChatCommands() {
        // EXPECT here and below, as the fatal assertions cannot be used in a constructor.
        EXPECT_TRUE(h.db().set_setting("performance_profile", "balanced").ok());
        FileRecord f;
        f.path = "/docs/lease.txt";
        f.filename = "lease.txt";
        f.extension = "txt";
        f.size_bytes = 60;
        f.modified_at = "2025-05-01T10:00:00+00:00";
        f.indexed_at = f.modified_at;
        f.chunk_count = 1;
        ChunkRecord c;
        // The questions in the tests are built around these words: "lease" and "signed" occur
        // here, "zeppelin" and "xylophone" do not.
        c.text = "The lease of the flat was signed in May by both tenants.";
        c.created_at = f.modified_at;
        auto id = h.db().insert_file_with_chunks(f, {c});
        EXPECT_TRUE(id.ok());
        lease = id.ok() ? *id : 0;
        // The file went into the database directly and not through an index run, so the engine's
        // caches are dropped after the insert to let searches see it.
        h.state().search_engine->lock()->invalidate_caches();
        script->set_reply(ReplyKind::Question, "Both tenants signed in May.");
        // Written as a numbered list on purpose: the numbers are removed when the reply is parsed,
        // leaving two plain questions.
        script->set_reply(ReplyKind::Followups, "1. Who are the tenants?\n2. When does it end?");
    }
};

TEST_F(ChatCommands, BadArgumentsAreRefusedBeforeTheBodyRuns) {
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    // A valid turn. Placed before the 5 in a history below, it shows that the elements after the
    // first are checked too.
    const Json turn = {{"role", "user"}, {"content", "c"}};
    // An absent required argument is reported as missing, while an explicit null is a wrong type,
    // as with "answer". When several are absent, the first is named: an empty qa_query complains
    // about qaId and not about question. Inside the lists the brace depth matters, since a history
    // of one turn needs one level more than the turn itself.
    const std::vector<Case> cases = {
        {"qa_query", Json::object(), missing("qa_query", "qaId")},
        {"qa_query",
         {{"qaId", 1}, {"question", "q"}},
         chat_commands_invalid("qa_query", "qaId", "invalid type: integer `1`, expected a string")},
        {"qa_query", {{"qaId", "q1"}}, missing("qa_query", "question")},
        {"qa_query",
         {{"qaId", "q1"}, {"question", "q"}, {"history", "earlier"}},
         chat_commands_invalid("qa_query", "history",
                               "invalid type: string \"earlier\", expected a sequence")},
        {"qa_query",
         {{"qaId", "q1"}, {"question", "q"}, {"history", {turn, 5}}},
         chat_commands_invalid("qa_query", "history",
                               "invalid type: integer `5`, expected struct ChatTurn")},
        {"qa_query",
         {{"qaId", "q1"}, {"question", "q"}, {"history", {{{"role", "user"}}}}},
         chat_commands_invalid("qa_query", "history", "missing field `content`")},
        {"qa_query",
         {{"qaId", "q1"}, {"question", "q"}, {"history", {{{"content", "c"}}}}},
         chat_commands_invalid("qa_query", "history", "missing field `role`")},
        {"qa_query",
         {{"qaId", "q1"}, {"question", "q"}, {"history", {{{"role", 1}, {"content", "c"}}}}},
         chat_commands_invalid("qa_query", "history",
                               "invalid type: integer `1`, expected a string")},
        {"qa_query",
         {{"qaId", "q1"}, {"question", "q"}, {"pinnedFileIds", {"7"}}},
         chat_commands_invalid("qa_query", "pinnedFileIds",
                               "invalid type: string \"7\", expected i64")},
        {"qa_query",
         {{"qaId", "q1"}, {"question", "q"}, {"pinnedFileIds", {1.5}}},
         chat_commands_invalid("qa_query", "pinnedFileIds",
                               "invalid type: floating point `1.5`, expected i64")},
        {"suggest_followups", {{"answer", "a"}}, missing("suggest_followups", "question")},
        {"suggest_followups", {{"question", "q"}}, missing("suggest_followups", "answer")},
        {"suggest_followups",
         {{"question", "q"}, {"answer", nullptr}},
         chat_commands_invalid("suggest_followups", "answer",
                               "invalid type: null, expected a string")},
        {"enqueue_chat",
         {{"jobId", "j"}, {"question", "q"}},
         missing("enqueue_chat", "conversationId")},
        {"enqueue_chat",
         {{"conversationId", "c"}, {"question", "q"}},
         missing("enqueue_chat", "jobId")},
        {"enqueue_chat",
         {{"conversationId", "c"}, {"jobId", "j"}},
         missing("enqueue_chat", "question")},
        {"enqueue_chat",
         {{"conversationId", "c"}, {"jobId", 7}, {"question", "q"}},
         chat_commands_invalid("enqueue_chat", "jobId",
                               "invalid type: integer `7`, expected a string")},
        {"enqueue_chat",
         {{"conversationId", "c"},
          {"jobId", "j"},
          {"question", "q"},
          {"history", {{{"role", "user"}}}}},
         chat_commands_invalid("enqueue_chat", "history", "missing field `content`")},
        {"enqueue_chat",
         {{"conversationId", "c"}, {"jobId", "j"}, {"question", "q"}, {"pinnedFileIds", 5}},
         chat_commands_invalid("enqueue_chat", "pinnedFileIds",
                               "invalid type: integer `5`, expected a sequence")},
        {"cancel_chat_job", {{"conversationId", "c"}}, missing("cancel_chat_job", "jobId")},
        {"cancel_chat_job", {{"jobId", "j"}}, missing("cancel_chat_job", "conversationId")},
        {"get_chat_conversation", Json::object(),
         missing("get_chat_conversation", "conversationId")},
        {"get_chat_conversation",
         {{"conversationId", false}},
         chat_commands_invalid("get_chat_conversation", "conversationId",
                               "invalid type: boolean `false`, expected a string")},
        {"delete_chat_conversation", Json::object(),
         missing("delete_chat_conversation", "conversationId")},
        {"list_recent_chat_conversations",
         {{"limit", "ten"}},
         chat_commands_invalid("list_recent_chat_conversations", "limit",
                               "invalid type: string \"ten\", expected i64")},
    };
    for (const auto& c : cases) EXPECT_EQ(h.text(c.command, c.args), c.error) << c.args.dump();
    // Four traces a body could have left: an event for a question without results, a job update, a
    // stored row under "c", the conversation the enqueue cases use, and a prompt to the model. The
    // first two rely on events being recorded by name, so a renamed event would make them pass
    // without checking anything.
    EXPECT_TRUE(h.events().recorded().named("qa-empty").empty());
    EXPECT_TRUE(h.payloads("chat-job-update").empty());
    EXPECT_TRUE(must_rows(h, "c").empty());
    EXPECT_TRUE(script->prompts().empty());
}

TEST_F(ChatCommands, AWindowOutsideTheApplicationsIsRefused) {
    // The arguments are complete and of the right types, so the window name is the one thing left
    // to refuse.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"qa_query", {{"qaId", "q1"}, {"question", "lease"}}},
        {"suggest_followups", {{"question", "q"}, {"answer", "a"}}},
        {"enqueue_chat", {{"conversationId", "c"}, {"jobId", "j"}, {"question", "lease"}}},
        {"cancel_chat_job", {{"conversationId", "c"}, {"jobId", "j"}}},
        {"get_chat_conversation", {{"conversationId", "c"}}},
        {"delete_chat_conversation", {{"conversationId", "c"}}},
        {"list_recent_chat_conversations", Json::object()},
        {"cancel_active_llm_work", Json::object()}};
    for (const auto& [name, args] : calls) {
        auto r = h.call(name, args, "other");
        // Fatal, because the next line reads error(), which needs a failed result.
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message(), name + " not allowed on window other");
    }
    EXPECT_TRUE(script->prompts().empty());
}

TEST_F(ChatCommands, AQuestionEndsWithItsEventsAndAnswersNull) {
    // An explicit null for either list is accepted and counts as none, unlike a null for a
    // required string.
    const Json args = {{"qaId", "q1"},
                       {"question", "when was the lease signed"},
                       {"history", nullptr},
                       {"pinnedFileIds", nullptr}};
    // The command itself returns null; the answer travels in the events, tied to the request by
    // qa_id.
    EXPECT_EQ(h.text("qa_query", args, "search"), "null");
    // The reply came after the last event.
    const auto citations = h.payloads("qa-citations");
    ASSERT_EQ(citations.size(), 1u);
    EXPECT_EQ(citations[0]["qa_id"], "q1");
    // Compared with the id from the constructor, so the citation must come from the stored file.
    EXPECT_EQ(citations[0]["citations"][0]["file_id"], lease);
    const auto done = h.payloads("qa-complete");
    ASSERT_EQ(done.size(), 1u);
    // The whole payload is compared as text, so an added or renamed field fails here too.
    EXPECT_EQ(dump_json(done[0]), R"({"answer":"Both tenants signed in May.","qa_id":"q1"})");
    EXPECT_FALSE(h.payloads("qa-token").empty());

    // Absent lists count as none too.
    EXPECT_EQ(h.text("qa_query", {{"qaId", "q2"}, {"question", "zeppelin xylophone"}}), "null");
    ASSERT_EQ(h.payloads("qa-empty").size(), 1u);
    // A list of one also shows that the first question, which found the lease, did not raise this
    // event.
    EXPECT_EQ(h.payloads("qa-empty")[0]["qa_id"], "q2");
}

TEST_F(ChatCommands, FollowUpsOfEveryCallShareTheStatesOneCache) {
    const Json args = {{"question", "who signed"}, {"answer", "both tenants"}};
    const std::string expect = R"(["Who are the tenants?","When does it end?"])";
    EXPECT_EQ(h.text("suggest_followups", args, "main"), expect);
    // Asked from another window with the same question and answer. It must be served from the
    // cache, which the single prompt below confirms.
    EXPECT_EQ(h.text("suggest_followups", args, "tray-popup"), expect);
    EXPECT_EQ(script->prompts_of(ReplyKind::Followups).size(), 1u);
    // The key is made from question and answer together; looking it up in the state's own cache
    // shows where the commands stored the list.
    const uint64_t key = chat::FollowupsCache::key_of("who signed", "both tenants");
    ASSERT_TRUE(h.state().followups->lookup(key));
    // The cache holds the parsed list of two questions, not the raw reply.
    EXPECT_EQ(h.state().followups->lookup(key)->size(), 2u);
}

TEST_F(ChatCommands, TheStatesMemoryFigureAndIndexRunFlagCloseTheGates) {
    const Json question = {{"qaId", "q1"}, {"question", "lease"}};
    const Json pair = {{"question", "q"}, {"answer", "a"}};
    // Replaced after the state was built, and again below: the figure has to be read on each call,
    // as a value kept from the start would miss the change.
    h.state().total_ram_mb = [] { return uint64_t{8192}; };
    h.state().summary_activity->store(true);
    // The two commands refuse differently. A question ends in an error, while follow-ups give an
    // empty list without one.
    EXPECT_EQ(h.text("qa_query", question), "error: indexing_in_progress");
    EXPECT_EQ(h.text("suggest_followups", pair), "[]");
    EXPECT_TRUE(script->prompts().empty());

    // The flag stays set and only the memory changes, so the question passes on that figure alone.
    // With 8192 MB the same call was refused.
    h.state().total_ram_mb = [] { return uint64_t{16384}; };
    EXPECT_EQ(h.text("qa_query", question), "null");
    EXPECT_EQ(h.payloads("qa-complete").size(), 1u);
}

TEST_F(ChatCommands, ChatJobsAreAnsweredAndReadBackThroughTheDispatcher) {
    // The three ways to give pins: null, an empty list, and ids out of numeric order. They lead to
    // the two stored forms checked below.
    const std::vector<std::pair<std::string, Json>> pins = {
        {"j1", nullptr}, {"j2", Json::array()}, {"j3", {5, 3}}};
    for (const auto& [job, pinned] : pins) {
        const Json args = {{"conversationId", "c1"},
                           {"jobId", job},
                           {"question", "when was the lease signed"},
                           {"history", {{{"role", "user"}, {"content", "earlier"}}}},
                           {"pinnedFileIds", pinned}};
        const auto result = h.call("enqueue_chat", args, "search");
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ((*result)["job_id"], job);
        // The command's reply carries just the job id, and the end of the job is seen by its
        // event. The check goes by job id because events of earlier jobs stay recorded. Waiting
        // here before the next enqueue also means that the rows are final when read.
        ASSERT_TRUE(testing::eventually([&] {
            for (const Json& p : h.payloads("chat-job-done"))
                if (p["job_id"] == job) return true;
            return false;
        }));
    }
    const auto rows = must_rows(h, "c1");
    ASSERT_EQ(rows.size(), 3u);
    // Null and an empty list are both stored as no pins at all. The third row keeps the ids in the
    // order given, 5 before 3.
    EXPECT_EQ(rows[0].pinned_ids_json, std::nullopt);
    EXPECT_EQ(rows[1].pinned_ids_json, std::nullopt);
    EXPECT_EQ(rows[2].pinned_ids_json, "[5,3]");
    EXPECT_EQ(rows[0].status, "done");
    EXPECT_EQ(rows[0].answer, "Both tenants signed in May.");
    // Pins limit what is searched: the question that found the lease for j1 finds nothing under
    // ids 5 and 3. Such a job still sends its done event, on which the loop above waits, and
    // differs in its status.
    EXPECT_EQ(rows[2].status, "empty");
    const auto read = h.call("get_chat_conversation", {{"conversationId", "c1"}});
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 3u);
    // The command's output is the stored row passed through to_json, so a field added to one shows
    // up in both.
    EXPECT_EQ((*read)[0], to_json(rows[0]));
    // An unknown conversation is an empty list, not an error.
    EXPECT_EQ(h.text("get_chat_conversation", {{"conversationId", "nobody"}}), "[]");
    EXPECT_EQ(h.text("delete_chat_conversation", {{"conversationId", "c1"}}), "null");
    EXPECT_TRUE(must_rows(h, "c1").empty());
}

TEST_F(ChatCommands, RecentConversationsAreListedNewestFirstUpToTheLimit) {
    // 22 conversations of one job each, two more than the 20 listed by default, so the cut can be
    // seen.
    for (int i = 0; i < 22; ++i) {
        ChatJobRecord r;
        r.job_id = "j" + std::to_string(i);
        r.conversation_id = "c" + std::to_string(i);
        r.question = "question " + std::to_string(i);
        r.status = "done";
        // The minute is padded to two digits, 7 becoming "07", to keep the timestamps valid and in
        // order when compared as text.
        r.created_at =
            "2025-06-01T10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00+00:00";
        ASSERT_TRUE(h.db().upsert_chat_job(r).ok());
    }
    // A second job in c0, the oldest conversation so far. It moves c0 to the top, because the
    // order follows the latest job of each conversation.
    ChatJobRecord later;
    later.job_id = "j0b";
    later.conversation_id = "c0";
    later.question = "a later question";
    later.status = "done";
    later.created_at = "2025-06-01T11:00:00+00:00";
    ASSERT_TRUE(h.db().upsert_chat_job(later).ok());

    const auto listed = h.call("list_recent_chat_conversations", {{"limit", nullptr}});
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 20u);
    // The time comes from the later job, but the question is still the first one asked, "question
    // 0" and not "a later question".
    EXPECT_EQ(dump_json((*listed)[0]),
              R"({"conversation_id":"c0","created_at":"2025-06-01T11:00:00+00:00",)"
              R"("question":"question 0"})");
    EXPECT_EQ((*listed)[1]["conversation_id"], "c21");
    EXPECT_EQ(h.call("list_recent_chat_conversations", Json::object())->size(), 20u);
    // A negative limit lifts the cut. The count is 22 although 23 jobs are stored, since the two
    // jobs of c0 form one entry.
    EXPECT_EQ(h.call("list_recent_chat_conversations", {{"limit", -1}})->size(), 22u);
    EXPECT_EQ(h.call("list_recent_chat_conversations", {{"limit", 2}})->size(), 2u);
}

TEST_F(ChatCommands, CancellingActiveModelWorkDropsTheChatHold) {
    // Set directly on the model, without a running job, so the command has to clear the hold even
    // when nothing is being generated.
    h.state().chat_llm->set_hold(true);
    EXPECT_EQ(h.text("cancel_active_llm_work", Json::object(), "tray-popup"), "null");
    EXPECT_FALSE(h.state().chat_llm->is_held());
    // Cancelling a job that does not exist is no error and answers null as well.
    EXPECT_EQ(h.text("cancel_chat_job", {{"jobId", "none"}, {"conversationId", "c"}}), "null");
}

}  // namespace
}  // namespace vantorel
