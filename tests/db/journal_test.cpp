/*
 * Checks the search history, the saved views and the chat jobs. The tests write entries through
 * the public calls and read back which ones survive and in what order. Repeats are handled by
 * replacement: a search text or a view name is kept once, with its latest data. Chat jobs are
 * grouped by conversation, and a recovery step changes the status of those that never finished.
 */
#include <gtest/gtest.h>

#include "db_test_support.h"

namespace vantorel {
namespace {

using testing::DbFixture;
using testing::must;

struct Journals : DbFixture {};

ChatJobRecord job(const std::string& id, const std::string& conv, const std::string& q,
                  const std::string& status, const std::string& created) {
    return {.job_id = id,
            .conversation_id = conv,
            .question = q,
            .status = status,
            .created_at = created};
}

TEST_F(Journals, SearchHistoryTrimsDeduplicatesAndKeepsTheNewest500) {
    // A query of nothing but spaces is accepted without an error and not recorded.
    must(db.add_search_history("   ", "hybrid", 1, 1));
    EXPECT_TRUE(must(db.get_search_history(10)).empty());
    must(db.add_search_history("  budget  ", "hybrid", 3, 10));
    must(db.add_search_history("tax", "keyword", 1, 5));
    // After trimming, this equals the first query, so it replaces that entry and moves ahead of
    // "tax".
    must(db.add_search_history("budget", "semantic", 7, 20));
    auto h = must(db.get_search_history(10));
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].query, "budget");
    EXPECT_EQ(h[0].search_mode, "semantic");
    EXPECT_EQ(h[0].result_count, 7);

    must(db.clear_search_history());
    // One more than the limit: q0 to q500 are 501 entries, so just the oldest, q0, is dropped.
    for (int i = 0; i < 501; ++i) must(db.add_search_history("q" + std::to_string(i), "m", 0, 0));
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_history"), 500);
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_history WHERE query = 'q0'"), 0);
    EXPECT_EQ(must(db.get_search_history(1))[0].query, "q500");
}

TEST_F(Journals, SearchHistoryTrimsUnicodeSpaceAndReportsAFailedLookUpAfterTheInsert) {
    // An ideographic space, a no-break space and an em space; trimming must know more than ASCII
    // blanks.
    must(db.add_search_history("\u3000\u00a0\u2003", "hybrid", 1, 1));
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_history"), 0);
    must(db.add_search_history("\u3000budget\u00a0", "hybrid", 1, 1));
    must(db.add_search_history("budget", "keyword", 2, 2));
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_history WHERE query = 'budget'"), 1);

    // A table whose ids are text makes the look-up fail while an insert still succeeds: the
    // query is recorded and the look-up's error is the one reported.
    must(db.execute("DROP TABLE search_history"));
    must(
        db.execute("CREATE TABLE search_history (id TEXT, query TEXT NOT NULL, search_mode TEXT "
                   "NOT NULL, result_count INTEGER, search_time_ms INTEGER, created_at TEXT NOT "
                   "NULL)"));
    must(db.execute("INSERT INTO search_history VALUES ('x', 'tax', 'keyword', 1, 1, 'then')"));
    Status st = db.add_search_history("tax", "hybrid", 3, 4);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("an integer"), std::string::npos) << st.error().message();
    // The older "tax" row stays beside the new one, since the failed look-up could not name it for
    // removal.
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_history WHERE query = 'tax'"), 2);
}

TEST_F(Journals, SavingAViewUnderAnExistingNameReplacesIt) {
    int64_t first = must(db.save_view("pdfs", R"({"types":["pdf"]})"));
    must(db.save_view("other", "{}"));
    int64_t again = must(db.save_view("pdfs", R"({"types":["pdf","docx"]})"));
    // The replaced view gets a new id, so an id kept from the first save is out of date; the
    // delete below uses the new one.
    EXPECT_NE(first, again);
    auto views = must(db.list_views());
    ASSERT_EQ(views.size(), 2u);
    // "pdfs" was saved last and comes first, although "other" would lead in order of name.
    EXPECT_EQ(views[0].name, "pdfs");
    EXPECT_EQ(views[0].filters_json, R"({"types":["pdf","docx"]})");
    must(db.delete_view(again));
    EXPECT_EQ(must(db.list_views()).size(), 1u);
}

TEST_F(Journals, ChatJobsByConversationAndRecovery) {
    must(db.upsert_chat_job(
        job("b", "c1", "second asked, same time", "done", "2025-01-01T00:00:00+00:00")));
    // Same creation time as job "b" and written after it. The job id breaks the tie, so "a"
    // supplies the conversation's first question.
    must(db.upsert_chat_job(job("a", "c1", "first by id", "running", "2025-01-01T00:00:00+00:00")));
    must(db.upsert_chat_job(job("c", "c2", "other", "queued", "2025-01-02T00:00:00+00:00")));
    // The status doubles as the job id here, which makes the sorted list below easy to read.
    for (const char* s : {"empty", "cancelled", "error"})
        must(db.upsert_chat_job(job(s, "c3", "q", s, "2024-01-01T00:00:00+00:00")));

    auto recent = must(db.list_recent_chat_conversations(10));
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].conversation_id, "c2");
    EXPECT_EQ(recent[1].first_q, "first by id");
    EXPECT_TRUE(must(db.list_recent_chat_conversations(0)).empty());

    // Only the running job "a" and the queued job "c" change. The other statuses are final and
    // must be kept, or a restart would rewrite finished work.
    must(db.mark_chat_jobs_interrupted());
    std::vector<std::string> statuses;
    must(db.query("SELECT status FROM chat_jobs ORDER BY job_id", {}, [&](RowReader& r) {
        statuses.push_back(r.text());
        return Status();
    }));
    // In job id order: a, b, c, cancelled, empty, error.
    EXPECT_EQ(statuses, (std::vector<std::string>{"interrupted", "done", "interrupted", "cancelled",
                                                  "empty", "error"}));

    must(db.mark_chat_job_status("b", "cancelled"));
    auto conv = must(db.get_chat_conversation("c1"));
    ASSERT_EQ(conv.size(), 2u);
    EXPECT_TRUE(conv[0].finished_at || conv[1].finished_at);
    must(db.delete_chat_conversation("c1"));
    EXPECT_TRUE(must(db.get_chat_conversation("c1")).empty());
}

}  // namespace
}  // namespace vantorel
