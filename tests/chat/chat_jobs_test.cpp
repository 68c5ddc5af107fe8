// Chat jobs over the real engine and the reply engine, with the worker on the fixture's runtime
// and a recording notifier: accepting and refusing questions, the order of a run's events and
// its outcomes, cancelling waiting and running jobs, the broken-off run, the deleted
// conversation, the per-token pause; and one run on the tiny GGUF model.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chat/chat_jobs.h"
#include "chat_fixture.h"
#include "core/utf8.h"

namespace vantorel::chat {
namespace {

using testing::must;
using testing::ReplyKind;
using Event = RecordingEventSink::Event;

// The scripted reply to every question prompt whose model the fixture supplies. It is 27 ASCII
// bytes long, so a reply cut short by a cancel can be checked as a shorter prefix of it, whichever
// byte the cut falls on.
constexpr const char* kAnswer = "Both tenants signed in May.";

// Keeps each title and body instead of showing them. The mutex is needed because the worker's side
// appends while the test thread reads, and shown() returns a copy so the caller holds no reference
// into the guarded vector.
class RecordingNotifier final : public indexer::Notifier {
  public:
    Status notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex_);
        shown_.emplace_back(title, body);
        return ok_status();
    }
    std::vector<std::pair<std::string, std::string>> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> shown_;
};

// The switches and recorders sit behind shared pointers because the callbacks given to the worker
// capture those pointers by value. A test can then flip a switch or read a recorder while the
// worker is running, and the callbacks keep the objects alive for as long as they exist
// themselves.
struct ChatJobs : testing::ChatFixture {
    ChatJobStore store;
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<std::atomic<bool>> overlay = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<float>> yield = std::make_shared<std::atomic<float>>(0.0f);
    std::shared_ptr<std::mutex> pauses_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<int64_t>> pauses = std::make_shared<std::vector<int64_t>>();
    int64_t lease = 0;

    // Two files on unrelated subjects are indexed, so a question about the lease has a wrong file
    // it could cite as well as a right one. The overlay callback loads the atomic on each call,
    // which lets a test change the answer between two jobs.
    ChatJobs() {
        lease =
            add("/docs/lease.txt", {"The lease of the flat was signed in May by both tenants."});
        add("/docs/recipe.txt", {"Boil the pasta for nine minutes and add salt."});
        script->set_reply(ReplyKind::Question, kAnswer);
        script->set_reply(ReplyKind::Hyde, "");
        ctx.overlay_shown = [o = overlay] { return o->load(); };
    }
    // Shutdown has to happen in the destructor body, while store, notifier and the other members
    // still exist. Members are destroyed after the body, so leaving it to a later point would let
    // the worker's task outlive the store it works on.
    ~ChatJobs() override { runtime->shutdown(); }

    // Real pauses are replaced by a recorder: sleep notes the requested milliseconds and returns
    // at once, so a test can check the pause per token without waiting for it.
    ChatJobEnv env() const {
        return ChatJobEnv{
            .ctx = ctx,
            .store = store,
            .notifier = notifier,
            .yield_factor = [y = yield] { return y->load(); },
            .sleep =
                [m = pauses_mutex, p = pauses](std::chrono::milliseconds d) {
                    std::lock_guard lock(*m);
                    p->push_back(d.count());
                },
        };
    }
    // Separate from the constructor so that a test can queue jobs, or change the mode or the
    // model, before a worker can take anything. The default runner is the real run_one; a test may
    // pass its own to act between the take and the run.
    void start_worker(ChatJobRunner run = run_one) {
        (void)spawn_chat_worker(*runtime, env(), std::move(run));
    }

    // The question comes second here but third in ChatJobInput, after the conversation, so
    // swapping arguments by accident would still compile. Jobs go to conversation c1 unless a test
    // names another.
    Result<Json> enqueue(const std::string& job, const std::string& question,
                         std::vector<int64_t> pinned = {}, const std::string& conversation = "c1") {
        return enqueue_chat(ctx, store,
                            ChatJobInput{job, conversation, question, std::nullopt, pinned});
    }

    std::vector<Event> of(const std::string& job) const {
        std::vector<Event> out;
        // Events without an object payload are passed over before the lookup, since reading a key
        // with a default needs an object. The order of arrival is kept, which the sequence checks
        // depend on.
        for (const auto& e : events->events())
            if (e.payload.is_object() && e.payload.value("job_id", "") == job) out.push_back(e);
        return out;
    }
    // Flattens events to strings that can be compared as a list: an update gains its status, as in
    // "chat-job-update:running", and a step gains its name and count, as in
    // "chat-job-step:reading:1". Other events keep their bare name.
    static std::vector<std::string> names(const std::vector<Event>& list) {
        std::vector<std::string> out;
        for (const auto& e : list) {
            std::string n = e.name;
            if (e.name == "chat-job-update") n += ":" + e.payload["status"].get<std::string>();
            if (e.name == "chat-job-step")
                n += ":" + e.payload["step"].get<std::string>() + ":" +
                     std::to_string(e.payload["count"].get<size_t>());
            out.push_back(n);
        }
        return out;
    }
    // Polls the recorded events up to 4000 times with 5 ms between looks, so it gives up after
    // about 20 seconds. It looks at what is still recorded: clearing the events after a job has
    // ended would make this wait run out and return false.
    bool wait_done(const std::string& job) const {
        for (int i = 0; i < 4000; ++i) {
            for (const auto& e : of(job))
                if (e.name == "chat-job-done") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Reads the stored record from the database and not from an event, so tests can compare the
    // two. A job without a row in that conversation gives nullopt, which the refusal tests rely
    // on.
    std::optional<ChatJobRecord> row(const std::string& job,
                                     const std::string& conversation = "c1") const {
        for (ChatJobRecord& r : must(db.get_chat_conversation(conversation)))
            if (r.job_id == job) return r;
        return std::nullopt;
    }
    // The events of `job` after its queued update, which may arrive before or after the
    // worker's first one.
    std::vector<std::string> run_events(const std::string& job) const {
        std::vector<std::string> out = names(of(job));
        // Erases every match, so a queued update sent twice would go unnoticed here; the first
        // test counts it separately for that reason.
        std::erase(out, "chat-job-update:queued");
        return out;
    }
};

TEST_F(ChatJobs, AnAcceptedQuestionIsQueuedThenAnsweredWithItsEventsInOrder) {
    start_worker();
    Json result = must(enqueue("j1", "when was the lease signed"));
    // Compared as dumped text, so the order of the keys is part of what is checked. Nothing else
    // waits, hence queued_ahead is 0.
    EXPECT_EQ(dump_json(result), R"({"job_id":"j1","conversation_id":"c1","queued_ahead":0})");
    ASSERT_TRUE(wait_done("j1"));
    const auto seen = names(of("j1"));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "chat-job-update:queued"), 1);
    EXPECT_EQ(run_events("j1"),
              (std::vector<std::string>{"chat-job-update:running", "chat-job-step:searching:0",
                                        "chat-job-step:reading:1", "chat-job-step:writing:0",
                                        "chat-job-update:done", "chat-job-done"}));
    std::optional<Json> step;
    std::optional<Json> queued;
    for (const Event& e : of("j1")) {
        // Keeps the first step alone, the searching one, because the later reading and writing
        // steps would otherwise overwrite it.
        if (e.name == "chat-job-step" && !step) step = e.payload;
        if (e.name == "chat-job-update" && e.payload["status"] == "queued") queued = e.payload;
    }
    ASSERT_TRUE(step && queued);
    EXPECT_EQ(dump_json(*step),
              R"({"conversation_id":"c1","count":0,"job_id":"j1","step":"searching"})");
    // The queued payload is a full record taken before the run, so the fields that a run fills in
    // must be present as null.
    EXPECT_TRUE((*queued)["started_at"].is_null() && (*queued)["answer"].is_null());
    const ChatJobRecord done = *row("j1");
    EXPECT_EQ(done.status, "done");
    EXPECT_EQ(done.answer, kAnswer);
    ASSERT_TRUE(done.citations_json);
    EXPECT_EQ(must(parse_json(*done.citations_json, "citations"))[0]["file_id"], lease);
    EXPECT_TRUE(done.started_at && done.finished_at);
    // The closing event carries the same record that is stored, so a listener needs no further
    // read to show the result.
    EXPECT_EQ(of("j1").back().payload, to_json(done));
    // The run keeps the queued row's creation time.
    EXPECT_EQ(done.created_at, (*queued)["created_at"]);
}

TEST_F(ChatJobs, TheQueueHoldsFiveWaitingAndAnswersThemInOrderOneAtATime) {
    start_worker();
    // The hold is set before the question is queued; set later, the worker could already have
    // answered j0 and the queue would drain while it is being filled.
    script->hold(ReplyKind::Question, 0);
    must(enqueue("j0", "lease signed"));
    // Waiting until the model is held proves that j0 has left the queue. It then no longer counts
    // as waiting, so j1 sees 0 ahead and j5 sees 4.
    ASSERT_TRUE(script->wait_held());
    for (size_t i = 1; i <= 5; ++i)
        EXPECT_EQ(must(enqueue("j" + std::to_string(i), "lease signed"))["queued_ahead"], i - 1);
    // Drops the start of j0 and the queued updates so far, which is why the expected order further
    // down begins with "end j0".
    events->clear();
    Result<Json> refused = enqueue("j6", "lease signed");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "chat_queue_full");
    // A full queue is recorded, unlike a refusal by a closed gate: the row is stored as an error
    // with a finish time but no start time, and one event carries it.
    const ChatJobRecord full = *row("j6");
    EXPECT_EQ(full.status, "error");
    EXPECT_EQ(full.error, "chat_queue_full");
    EXPECT_TRUE(full.finished_at);
    EXPECT_FALSE(full.started_at);
    ASSERT_EQ(of("j6").size(), 1u);
    EXPECT_EQ(of("j6")[0].payload, to_json(full));

    script->release();
    // Waiting for the last job is enough, since jobs run one at a time in the order they were
    // queued.
    ASSERT_TRUE(wait_done("j5"));
    std::vector<std::string> order;
    for (const auto& e : events->events()) {
        if (e.name == "chat-job-update" && e.payload["status"] == "running")
            order.push_back("start " + e.payload["job_id"].get<std::string>());
        if (e.name == "chat-job-done")
            order.push_back("end " + e.payload["job_id"].get<std::string>());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"end j0", "start j1", "end j1", "start j2", "end j2",
                                               "start j3", "end j3", "start j4", "end j4",
                                               "start j5", "end j5"}));
    // Six prompts are j0 to j5; the refused j6 never reached the model.
    EXPECT_EQ(script->prompts_of(ReplyKind::Question).size(), 6u);
}

TEST_F(ChatJobs, ClosedGatesRefuseInOrderAndStoreNothing) {
    struct Case {
        AppMode mode;
        bool rag;
        uint64_t ram;
        bool indexing;
        std::string error;  // empty: accepted
    };
    // Each refused row also fails the later gates where it can, which fixes their order: the first
    // has the feature off and an index run on little memory, yet reports the mode. The rows with
    // indexing on and the feature on put the memory limit above 12288 and no higher than 16384.
    const std::vector<Case> cases = {
        {AppMode::Performance, false, 8192, true, "mode_blocked:performance"},
        {AppMode::Gaming, true, 16384, false, "mode_blocked:gaming"},
        {AppMode::Active, false, 8192, true, "ai_disabled"},
        {AppMode::Active, true, 12288, true, "indexing_in_progress"},
        {AppMode::Active, true, 12288, false, ""},
        {AppMode::Active, true, 16384, true, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        ctx.mode.exchange(c.mode);
        must(db.set_setting("feature_rag_enabled", c.rag ? "true" : "false"));
        *ram = c.ram;
        ctx.activity.indexing_active->store(c.indexing);
        // A new id for each case, g0 to g5, keeps a row or event left by one case from being found
        // by the next. No worker runs, so the accepted jobs stay queued.
        const std::string job = "g" + std::to_string(n++);
        Result<Json> r = enqueue(job, "lease");
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << job;
            EXPECT_TRUE(row(job)) << job;
            continue;
        }
        ASSERT_FALSE(r.ok()) << job;
        EXPECT_EQ(r.error().message(), c.error) << job;
        EXPECT_FALSE(row(job)) << job;
        EXPECT_TRUE(of(job).empty()) << job;
    }
}

TEST_F(ChatJobs, PinnedIdsAreStoredAsACompactArrayInTheirOrder) {
    // No pinned ids means no value, not an empty array, and the column of p1 below stays unset in
    // the same way.
    EXPECT_FALSE((pinned_ids_json({})).has_value());
    must(enqueue("p1", "lease", {}));
    must(enqueue("p2", "lease", {5, 3}));
    EXPECT_FALSE((row("p1")->pinned_ids_json).has_value());
    // The ids are neither sorted nor spaced out: {5, 3} is stored as "[5,3]". The status is still
    // queued because this test starts no worker.
    EXPECT_EQ(row("p2")->pinned_ids_json, "[5,3]");
    EXPECT_EQ(row("p2")->status, "queued");
}

// The three jobs share one worker and run in a fixed order. The failing one must come last,
// because from then on the script refuses to load a model.
TEST_F(ChatJobs, OutcomesOfARun) {
    const int64_t invoice =
        add("/docs/invoice.txt", {"Invoice total due in June.", "Invoice total is 40 euros.",
                                  "Invoice total paid by card."});
    // Done before the worker starts, so that no run searches through caches older than the invoice
    // file.
    engine.lock()->invalidate_caches();
    start_worker();

    // Neither word occurs in the indexed files. The run then ends after the search, without a
    // reading or writing step, and stores a fixed sentence as its answer with no citations.
    must(enqueue("empty", "zeppelin xylophone"));
    ASSERT_TRUE(wait_done("empty"));
    EXPECT_EQ(run_events("empty"),
              (std::vector<std::string>{"chat-job-update:running", "chat-job-step:searching:0",
                                        "chat-job-update:empty", "chat-job-done"}));
    EXPECT_EQ(row("empty")->answer,
              "I couldn't find relevant info in your files. Try different keywords.");
    EXPECT_FALSE((row("empty")->citations_json).has_value());

    must(enqueue("three", "invoice total", {invoice}));
    ASSERT_TRUE(wait_done("three"));
    // Index 2 follows running and searching. The count is of files, not passages: three chunks of
    // the one pinned invoice still give 1.
    EXPECT_EQ(run_events("three")[2], "chat-job-step:reading:1");
    // Several passages, one file.
    const Json cited = must(parse_json(*row("three")->citations_json, "citations"));
    EXPECT_GE(cited.size(), 2u);
    for (const Json& c : cited) EXPECT_EQ(c["file_id"], invoice);

    // The model loaded for the earlier job has to go first; while it stays loaded, no load would
    // take place and the scripted failure would not be met.
    ctx.chat_llm.unload();
    script->fail_loads("model file missing");
    must(enqueue("failed", "lease signed", {lease}));
    ASSERT_TRUE(wait_done("failed"));
    // The load failure shows after the writing step, so the events match a successful run up to
    // that point and differ in the final status.
    EXPECT_EQ(run_events("failed"),
              (std::vector<std::string>{"chat-job-update:running", "chat-job-step:searching:0",
                                        "chat-job-step:reading:1", "chat-job-step:writing:0",
                                        "chat-job-update:error", "chat-job-done"}));
    ASSERT_TRUE(row("failed")->error);
    EXPECT_NE(row("failed")->error->find("model file missing"), std::string::npos)
        << *row("failed")->error;
    EXPECT_FALSE((row("failed")->answer).has_value());
}

TEST_F(ChatJobs, AModeRefusalAtTheStartEndsTheJobWithTwoEvents) {
    must(enqueue("m1", "lease"));
    // The job is accepted while the mode still allows it and the mode changes before a worker
    // exists, so the refusal can come from nowhere but the start of the run.
    ctx.mode.exchange(AppMode::Performance);
    events->clear();
    start_worker();
    ASSERT_TRUE(wait_done("m1"));
    EXPECT_EQ(names(events->events()),
              (std::vector<std::string>{"chat-job-update:error", "chat-job-done"}));
    const ChatJobRecord r = *row("m1");
    EXPECT_EQ(r.error, "mode_blocked:performance");
    // The start time is set although no running update was sent, so a listener must not expect
    // that update before an error.
    EXPECT_TRUE(r.started_at && r.finished_at);
    EXPECT_TRUE(script->prompts().empty());
}

TEST_F(ChatJobs, ADoneAnswerNotifiesOnlyWithTheOverlayHidden) {
    start_worker();
    overlay->store(true);
    must(enqueue("shown", "lease signed", {lease}));
    ASSERT_TRUE(wait_done("shown"));
    EXPECT_TRUE(notifier->shown().empty());

    overlay->store(false);
    // Starts with 13 ASCII characters and is filled up to 120 with a two-byte character. The first
    // 90 characters are then 13 + 77 x 2 = 167 bytes, so cutting the notification by bytes would
    // give a different text.
    std::string question = "lease signed ";
    while (char_count(question) < 120) question += "\u00e9";
    must(enqueue("hidden", question, {lease}));
    ASSERT_TRUE(wait_done("hidden"));
    // Read straight after the closing event, so the notification has to be sent before that event
    // goes out.
    ASSERT_EQ(notifier->shown().size(), 1u);
    EXPECT_EQ(notifier->shown()[0].first, "Your Vantorel answer is ready");
    EXPECT_EQ(notifier->shown()[0].second, std::string(first_chars(question, 90)));
    EXPECT_EQ(char_count(notifier->shown()[0].second), 90u);

    must(enqueue("none", "zeppelin xylophone"));
    ASSERT_TRUE(wait_done("none"));
    // Still one: a run that found nothing ends with an event but without a notification.
    EXPECT_EQ(notifier->shown().size(), 1u);
}

TEST_F(ChatJobs, TheYieldFactorPausesEachTokenWhileTheOverlayIsHidden) {
    struct Case {
        float yield;
        bool shown;
        int64_t ms;
    };
    // The pause is 40 ms times the factor in whole milliseconds: 0.26 gives 10.4 and becomes 10.
    // Zero and negative factors give no pause, and neither does any factor here while the overlay
    // is shown.
    for (Case c : {Case{0.25f, false, 10}, Case{0.26f, false, 10}, Case{1.0f, false, 40},
                   Case{0.0f, false, 0}, Case{-1.0f, false, 0}, Case{0.25f, true, 0}})
        EXPECT_EQ(token_pause(c.yield, c.shown).count(), c.ms) << c.yield << " " << c.shown;

    start_worker();
    yield->store(0.25f);
    overlay->store(true);
    must(enqueue("shown", "lease signed", {lease}));
    ASSERT_TRUE(wait_done("shown"));
    // Empty means that sleep was not called at all, since the recorder would have noted a zero
    // pause too.
    EXPECT_TRUE(pauses->empty());
    overlay->store(false);
    must(enqueue("hidden", "lease signed", {lease}));
    ASSERT_TRUE(wait_done("hidden"));
    EXPECT_EQ(row("hidden")->answer, kAnswer);
    // The recorder appends under this mutex from the generating side. The number of pauses is left
    // open; what counts is that each lasts 10 ms.
    std::lock_guard lock(*pauses_mutex);
    ASSERT_FALSE(pauses->empty());
    for (int64_t ms : *pauses) EXPECT_EQ(ms, 10);
}

TEST_F(ChatJobs, CancellingTheRunningJobDuringGenerationKeepsItsTextSoFar) {
    start_worker();
    // Stops the reply partway, so the cancel is certain to land when some text exists and more is
    // still to come.
    script->hold(ReplyKind::Question, 4);
    must(enqueue("j1", "lease signed", {lease}));
    ASSERT_TRUE(script->wait_held());
    must(cancel_chat_job(ctx, store, "j1", "c1"));
    // Cancelling a running job signals its token and leaves the row alone. The run writes the
    // cancelled status itself when it notices, which it cannot do while the model is held.
    EXPECT_EQ(row("j1")->status, "running");
    script->release();
    ASSERT_TRUE(wait_done("j1"));
    const ChatJobRecord r = *row("j1");
    EXPECT_EQ(r.status, "cancelled");
    ASSERT_TRUE(r.answer);
    EXPECT_FALSE(r.answer->empty());
    EXPECT_TRUE(std::string(kAnswer).starts_with(*r.answer)) << *r.answer;
    EXPECT_LT(r.answer->size(), std::string(kAnswer).size());
    EXPECT_EQ(of("j1").back().payload["status"], "cancelled");
}

TEST_F(ChatJobs, CancellingTheRunningJobDuringRetrievalEndsItWithoutAnAnswer) {
    start_worker();
    {
        // Holding the engine lock stalls the run at its search, and the loop below waits until the
        // run is seen waiting for it. The block must close before wait_done, or the search could
        // not go on and the job would not end.
        auto held = engine.lock();
        must(enqueue("j1", "lease signed"));
        while (engine.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        must(cancel_chat_job(ctx, store, "j1", "c1"));
    }
    ASSERT_TRUE(wait_done("j1"));
    EXPECT_EQ(row("j1")->status, "cancelled");
    EXPECT_FALSE((row("j1")->answer).has_value());
    EXPECT_TRUE(script->prompts_of(ReplyKind::Question).empty());
}

TEST_F(ChatJobs, CancellingWaitingAndFinishedJobs) {
    start_worker();
    script->hold(ReplyKind::Question, 0);
    must(enqueue("run", "lease signed", {lease}));
    ASSERT_TRUE(script->wait_held());
    must(enqueue("w1", "lease signed", {lease}));
    must(enqueue("w2", "lease signed", {lease}));
    must(enqueue("w3", "lease signed", {lease}));
    // Clears the queued updates, so that the counts below cover what the cancels send and nothing
    // earlier.
    events->clear();

    // A waiting job is finished on the spot: the row is cancelled with a finish time and one event
    // carries it, without the worker taking part.
    must(cancel_chat_job(ctx, store, "w1", "c1"));
    EXPECT_EQ(row("w1")->status, "cancelled");
    EXPECT_TRUE(row("w1")->finished_at);
    ASSERT_EQ(of("w1").size(), 1u);
    EXPECT_EQ(of("w1")[0].payload, to_json(*row("w1")));
    // A conversation id that is not the job's still cancels it, without an event.
    must(cancel_chat_job(ctx, store, "w2", "elsewhere"));
    EXPECT_EQ(row("w2")->status, "cancelled");
    EXPECT_TRUE(of("w2").empty());
    EXPECT_EQ(store.waiting(), 1u);

    script->release();
    ASSERT_TRUE(wait_done("w3"));
    // Checked again after the queue has drained, because the worker must pass over cancelled jobs
    // without sending anything more for them.
    EXPECT_TRUE(of("w1").size() == 1 && of("w2").empty());
    // The two prompts belong to the held job and to w3.
    EXPECT_EQ(script->prompts_of(ReplyKind::Question).size(), 2u);
    // A finished job is left as it is.
    const ChatJobRecord before = *row("w3");
    events->clear();
    must(cancel_chat_job(ctx, store, "w3", "c1"));
    // An id that was never queued is accepted like a finished one; neither changes a row nor sends
    // an event.
    must(cancel_chat_job(ctx, store, "never-asked", "c1"));
    EXPECT_EQ(*row("w3"), before);
    EXPECT_TRUE(events->events().empty());
}

TEST_F(ChatJobs, CancellingActiveModelWorkEndsTheRunningJobAndSummaryAndDropsTheHold) {
    start_worker();
    // Set so that the cancel has a hold to drop; is_held is checked after it.
    ctx.chat_llm.set_hold(true);
    script->hold(ReplyKind::Question, 2);
    must(enqueue("run", "lease signed", {lease}));
    ASSERT_TRUE(script->wait_held());
    must(enqueue("next", "lease signed", {lease}));
    auto admitted = ctx.summary_llm.admit_summary(8);
    // Points into admitted, which therefore has to stay in scope as long as the run is used.
    auto* summary = std::get_if<llm::SummaryRun>(&admitted);
    ASSERT_NE(summary, nullptr);

    cancel_active_llm_work(ctx.chat_llm, ctx.summary_llm);
    EXPECT_TRUE(summary->cancel().is_cancelled());
    EXPECT_FALSE(ctx.chat_llm.is_held());
    // The cancel reaches work in progress but not the queue, so the waiting job stays and is
    // answered once the script is released.
    EXPECT_EQ(store.waiting(), 1u);
    script->release();
    ASSERT_TRUE(wait_done("next"));
    EXPECT_EQ(row("run")->status, "cancelled");
    EXPECT_EQ(row("next")->status, "done");
}

TEST_F(ChatJobs, AnExceptionEscapingARunEndsTheJobAsAnInternalError) {
    start_worker(
        [](const ChatJobEnv& e, ChatJobInput input, const llm::LlmCancel& cancel, JobTrace& trace) {
            // Thrown before run_one is entered, so no running update is sent and the events are
            // just the error and the end.
            if (input.job_id == "boom") throw std::runtime_error("index out of range");
            run_one(e, std::move(input), cancel, trace);
        });
    must(enqueue("boom", "lease signed", {lease}));
    must(enqueue("after", "lease signed", {lease}));
    // Waiting for the second job shows that the worker goes on after an exception and takes the
    // next one.
    ASSERT_TRUE(wait_done("after"));
    EXPECT_EQ(run_events("boom"),
              (std::vector<std::string>{"chat-job-update:error", "chat-job-done"}));
    EXPECT_EQ(row("boom")->status, "error");
    EXPECT_EQ(row("boom")->error, "internal error: index out of range");
    EXPECT_TRUE(row("boom")->finished_at);
    EXPECT_EQ(row("after")->status, "done");
}

TEST_F(ChatJobs, ACancelRightAfterTheWorkerTookAJobStopsThatJobAndNoOtherAnswer) {
    std::optional<llm::LlmCancel> other;
    start_worker([&](const ChatJobEnv& e, ChatJobInput input, const llm::LlmCancel& cancel,
                     JobTrace& trace) {
        // The cancel arrives after the take and before the run begins: the job is already
        // recorded as running, with its own token.
        EXPECT_EQ(store.running_job(), input.job_id);
        must(cancel_chat_job(e.ctx, store, input.job_id, input.conversation_id));
        EXPECT_TRUE(cancel.is_cancelled());
        // A one-shot question registers its token meanwhile; a cancel of the job leaves it be.
        llm::LlmHandle chat = e.ctx.chat_llm;
        other = chat.install_qa_cancel();
        must(cancel_chat_job(e.ctx, store, input.job_id, input.conversation_id));
        // Comes last because it moves input, whose ids the two cancels above still need. The token
        // is already cancelled, so run_one has to end the job without asking the model.
        run_one(e, std::move(input), cancel, trace);
    });
    must(enqueue("j1", "lease signed", {lease}));
    ASSERT_TRUE(wait_done("j1"));
    EXPECT_EQ(row("j1")->status, "cancelled");
    EXPECT_FALSE(row("j1")->answer.has_value());
    ASSERT_TRUE(other);
    // The one-shot question's token must survive both the second cancel and the run; a job cancel
    // that reached whatever token was registered last would fail here.
    EXPECT_FALSE(other->is_cancelled());
    EXPECT_TRUE(script->prompts_of(ReplyKind::Question).empty());
}

TEST_F(ChatJobs, ADeletedConversationStaysDeletedWhenItsJobsWriteLater) {
    start_worker();
    // Keeps the first job generating while its conversation is deleted, so its final write comes
    // after the deletion. The second job is still waiting then and does its whole run later.
    script->hold(ReplyKind::Question, 2);
    must(enqueue("run", "lease signed", {lease}));
    ASSERT_TRUE(script->wait_held());
    must(enqueue("wait", "lease signed", {lease}));
    must(enqueue("kept", "lease signed", {lease}, "c2"));
    must(delete_chat_conversation(ctx, store, "c1"));
    EXPECT_TRUE(must(db.get_chat_conversation("c1")).empty());
    script->release();
    // This job is last in the queue, so its end means that both jobs of the deleted conversation
    // have finished as well.
    ASSERT_TRUE(wait_done("kept"));
    EXPECT_TRUE(must(db.get_chat_conversation("c1")).empty());
    // Both runs still complete and report done with their payload; what the deletion prevents is
    // their rows coming back.
    EXPECT_EQ(of("run").back().payload["status"], "done");
    EXPECT_EQ(of("wait").back().payload["status"], "done");
    EXPECT_EQ(row("kept", "c2")->status, "done");
    // A new question in the deleted conversation is stored as usual.
    must(enqueue("new", "lease signed", {lease}));
    ASSERT_TRUE(wait_done("new"));
    EXPECT_EQ(row("new")->status, "done");
}

TEST_F(ChatJobs, ThePromptOfTheTinyModelPassesItsContext) {
    // Replaced before the worker starts, so that its environment is built with this handle. The
    // loader ignores the model and path it is given and opens the tiny model file, so the run
    // meets a real context limit instead of the script.
    ctx.chat_llm = llm::LlmHandle("/nonexistent", true, "balanced",
                                  [](const llm::LlmModelSpec&, const std::filesystem::path&, bool) {
                                      return llm::LlmEngine::from_files(testing::kTinyQwen2Gguf);
                                  });
    start_worker();
    must(enqueue("j1", "lease", {lease}));
    ASSERT_TRUE(wait_done("j1"));
    EXPECT_EQ(run_events("j1"),
              (std::vector<std::string>{"chat-job-update:running", "chat-job-step:searching:0",
                                        "chat-job-step:reading:1", "chat-job-step:writing:0",
                                        "chat-job-update:error", "chat-job-done"}));
    // A missing error becomes an empty text, so the check below fails with a message instead of
    // reading an empty optional.
    const std::string error = row("j1")->error.value_or("");
    EXPECT_NE(error.find("pass the context length of 512"), std::string::npos) << error;
}

}  // namespace
}  // namespace vantorel::chat
