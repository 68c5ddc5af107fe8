// The search command through the application's dispatcher over a temporary data folder: its
// argument refusals, the cancel slot (gaming refusals, searches superseded at each stage), the
// engine limit, when the re-ranker runs and when the low-memory rule defers it, the timing
// log line and the history it records; then the history, saved-view, preference and
// query-analysis commands. Where a test must hold or shape the engine, the fused search's
// keyword channel is replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "commands/command_harness.h"
#include "core/clock.h"
#include "sched/app_mode.h"
#include "search/search_engine.h"
#include "support/dev_tool.h"
#include "support/log_capture.h"

namespace vantorel {
namespace {

using search::SearchEngine;
using search::SearchResult;
using testing::CommandHarness;
using testing::eventually;

// top_k is taken as Json so that a test can send 0 or the largest unsigned 64-bit number in the
// form the dispatcher decodes.
Json search_args(const std::string& query, Json top_k, const std::string& mode) {
    return {{"query", query}, {"topK", std::move(top_k)}, {"filters", {{"mode", mode}}}};
}

// A file row with one chunk; the engine reads rows from the database while no cache is
// installed, so a search sees it at once.
void search_commands_add_file(const CommandHarness& h, const std::string& name,
                              const std::string& text) {
    FileRecord f;
    f.path = "/docs/" + name;
    f.filename = name;
    // The extension is the text after the last dot. For a name without a dot, npos + 1 wraps to 0
    // and the whole name is used.
    f.extension = name.substr(name.rfind('.') + 1);
    f.size_bytes = static_cast<int64_t>(text.size());
    f.modified_at = "2024-05-01T00:00:00+00:00";
    f.indexed_at = f.modified_at;
    ChunkRecord c;
    c.text = text;
    c.created_at = f.indexed_at;
    ASSERT_TRUE(h.db().insert_file_with_chunks(f, {c}).ok());
    // Drops what the engine may have cached from the rows as they were before this insert.
    h.state().search_engine->lock()->invalidate_caches();
}

// Every job posted to the blocking pool before this call has finished when it returns: one
// job per worker, all held until each worker has taken one.
void drain_blocking_pool(const CommandHarness& h) {
    ThreadPool& pool = h.headless().runtime().blocking();
    // One count per worker. With four workers, four jobs are posted and none can return before all
    // four have been taken, so no worker can take two of them. The last one is taken only when the
    // last busy worker has finished its earlier job.
    std::latch all_taken(static_cast<std::ptrdiff_t>(pool.size()));
    std::vector<std::future<void>> jobs;
    for (size_t i = 0; i < pool.size(); ++i)
        jobs.push_back(pool.submit([&all_taken] { all_taken.arrive_and_wait(); }));
    // Waiting for every job also keeps the latch, a local variable the jobs refer to, alive until
    // they are done with it.
    for (auto& j : jobs) j.get();
}

std::vector<SearchHistoryRecord> history(const CommandHarness& h) {
    // A search's answer can arrive before its history row is written, so the pool is drained
    // first. Without it, a check for an empty history could pass merely by being early.
    drain_blocking_pool(h);
    // The limit of 1000 is well above the 500 rows the history keeps, so rows beyond that bound
    // would show up here.
    auto rows = h.db().get_search_history(1000);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<SearchHistoryRecord>{};
}

std::vector<std::string> filenames(const Json& hits) {
    std::vector<std::string> out;
    for (const Json& h : hits) out.push_back(h["filename"].get<std::string>());
    return out;
}

// Opens a latch once; a test that ends early still opens it on the way out, so the threads it
// holds finish before the harness goes.
class Opener {
  public:
    // Keeps only a reference, so the latch must outlive this object.
    explicit Opener(std::latch& latch) : latch_(latch) {}
    ~Opener() { open(); }
    void open() {
        // open() runs a second time from the destructor after a test has called it. The count must
        // not go below zero, so the latch is asked first.
        if (!latch_.try_wait()) latch_.count_down();
    }

  private:
    std::latch& latch_;
};

// A hit as a replaced channel returns it.
SearchResult channel_hit(int64_t id, const std::string& name) {
    SearchResult r;
    r.file_id = id;
    r.file_path = "/docs/" + name;
    r.filename = name;
    r.extension = "txt";
    r.chunk_text = "text of " + name;
    // Scores fall with the id: 1, 0.5 and 0.333 for ids 1 to 3, so three_hits() is already in rank
    // order.
    r.score = 1.0 / static_cast<double>(id);
    r.match_type = search::MatchType::Content;
    r.modified_at = "2024-05-01T00:00:00+00:00";
    return r;
}

std::vector<SearchResult> three_hits() {
    return {channel_hit(1, "a.txt"), channel_hit(2, "b.txt"), channel_hit(3, "c.txt")};
}

// A keyword channel that holds its first call until released, and answers with three hits.
struct HeldChannel {
    // Both latches work once. entered tells the test that the first call has arrived inside the
    // engine, and release is the test's permission for it to go on.
    std::latch entered{1};
    std::latch release{1};
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::optional<search::SearchCancel> first_token;  // guarded by mutex

    // The channel refers to this object, which must therefore stay in place while searches run.
    // Installing takes the engine's lock, so it has to be done before a search is held inside the
    // engine.
    void install(const CommandHarness& h) {
        h.state().search_engine->lock()->set_channel(
            SearchEngine::Channel::Keyword,
            [this](std::string_view, size_t,
                   const search::SearchFilters& filters) -> Result<std::vector<SearchResult>> {
                // Only the first call stops; later ones run straight through, which lets a newer
                // search finish without a second release.
                if (calls++ == 0) {
                    {
                        std::lock_guard lock(mutex);
                        first_token = filters.cancel;
                    }
                    // Counted down only after the token has been stored, so a test that has waited
                    // for entered finds it set.
                    entered.count_down();
                    release.wait();
                }
                // The hits are returned even if the search has been cancelled in the meantime. An
                // empty answer is then the doing of the search itself and not of this channel.
                return three_hits();
            });
    }
    // Call this only after waiting for entered; before that the optional is empty and must not be
    // dereferenced.
    search::SearchCancel token() {
        std::lock_guard lock(mutex);
        return *first_token;
    }
};

// A scripted re-ranker model: each passage's probability from `probability`, optionally held
// on its first score until released, its calls counted.
struct ScriptedReranker {
    std::function<float(const std::string& passage)> probability = [](const std::string&) {
        return 0.5f;
    };
    // Counts calls of score(), not passages: a search that re-ranks three hits adds 1.
    std::atomic<int> scores{0};
    // Must be set before the first score, since later calls are never held.
    std::atomic<bool> hold_first{false};
    std::latch entered{1};
    std::latch release{1};

    class Model final : public ml::RerankModel {
      public:
        // The model works on the owner's counters and latches, so they carry on when the re-ranker
        // drops one model and loads another. The owner has to outlive the scoring.
        explicit Model(ScriptedReranker& owner) : owner_(owner) {}
        Result<std::vector<float>> score(std::string_view,
                                         std::span<const std::string> passages) override {
            // The counter is raised first in the condition, so the call is counted whether or not
            // it is to be held.
            if (owner_.scores++ == 0 && owner_.hold_first) {
                owner_.entered.count_down();
                owner_.release.wait();
            }
            std::vector<float> out;
            for (const std::string& p : passages) out.push_back(owner_.probability(p));
            return out;
        }

      private:
        ScriptedReranker& owner_;
    };

    // Replaces the re-ranker in the shared state by one whose loader ignores the folder and hands
    // out the scripted model. The profile matters, because under lite the re-ranker yields
    // nothing.
    void install(const CommandHarness& h, const std::string& profile = "balanced") {
        h.state().reranker.emplace(
            h.data_dir() / "models", true, profile,
            [this](const std::filesystem::path&, bool) -> Result<std::unique_ptr<ml::RerankModel>> {
                return std::unique_ptr<ml::RerankModel>(std::make_unique<Model>(*this));
            });
    }
};

TEST(SearchCommand, UndecodableArgumentsAreRefusedBeforeAnythingRuns) {
    CommandHarness h;
    struct Case {
        const char* command;
        Json args;
        const char* error;
    };
    const Json keyword = {{"mode", "keyword"}};
    // Each row has one bad argument among good ones, so its error can name only that one. A whole
    // number out of range, -1, is an invalid value, while 1.5 is an invalid type.
    const Case cases[] = {
        {"search",
         {{"topK", 5}, {"filters", keyword}},
         "invalid args `query` for command `search`: command search missing required key query"},
        {"search",
         {{"query", "invoice"}, {"filters", keyword}},
         "invalid args `topK` for command `search`: command search missing required key topK"},
        {"search",
         {{"query", "invoice"}, {"topK", -1}, {"filters", keyword}},
         "invalid args `topK` for command `search`: invalid value: integer `-1`, expected u64"},
        {"search",
         {{"query", "invoice"}, {"topK", 1.5}, {"filters", keyword}},
         "invalid args `topK` for command `search`: invalid type: floating point `1.5`, expected "
         "u64"},
        {"search",
         {{"query", "invoice"}, {"topK", 5}, {"filters", Json::object()}},
         "invalid args `filters` for command `search`: missing field `mode`"},
        {"search",
         {{"query", "invoice"}, {"topK", 5}, {"filters", {{"mode", "keyword"}, {"fileIds", "7"}}}},
         "invalid args `filters` for command `search`: invalid type: string \"7\", expected a "
         "sequence"},
        {"delete_view",
         {{"id", 2.5}},
         "invalid args `id` for command `delete_view`: invalid type: floating point `2.5`, "
         "expected i64"},
        {"set_search_prefs",
         {{"prefs", 7}},
         "invalid args `prefs` for command `set_search_prefs`: invalid type: integer `7`, "
         "expected a string"},
        {"save_view",
         {{"name", "v"}},
         "invalid args `filtersJson` for command `save_view`: command save_view missing required "
         "key filtersJson"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + (" " + dump_json(c.args)));
        EXPECT_EQ(h.text(c.command, c.args), std::string("error: ") + c.error);
    }
    // No search took the cancel slot, and nothing was stored.
    EXPECT_FALSE(h.state().search_cancel.get().has_value());
    EXPECT_TRUE(history(h).empty());
    // The refused save_view and set_search_prefs left nothing behind either.
    EXPECT_EQ(h.text("list_views"), "[]");
    EXPECT_EQ(h.text("get_search_prefs"), "null");
}

TEST(SearchCommand, AWindowOutsideTheApplicationsIsRefusedWithoutRunning) {
    CommandHarness h;
    // The file matches the query, so a search that ran despite the refusal would have had
    // something to find and a history row to write.
    search_commands_add_file(h, "invoice.txt", "the invoice for march");
    EXPECT_EQ(h.text("search", search_args("invoice", 5, "keyword"), "other"),
              "error: search not allowed on window other");
    EXPECT_FALSE(h.state().search_cancel.get().has_value());
    EXPECT_TRUE(history(h).empty());
    // The same search from a window that is allowed shows that the refusal came from the window
    // and not from the arguments.
    auto allowed = h.call("search", search_args("invoice", 5, "keyword"), "tray-popup");
    ASSERT_TRUE(allowed.ok()) << allowed.error().message();
    EXPECT_EQ(filenames(*allowed), std::vector<std::string>{"invoice.txt"});
    EXPECT_EQ(testing::json_keys((*allowed)[0]),
              (std::vector<std::string>{
                  "file_id", "file_path", "filename", "extension", "chunk_text", "chunk_index",
                  "relevance", "score", "modified_at", "size_bytes", "match_type",
                  "matching_chunk_count", "source_location", "matching_locations", "indexed_at"}));
}

TEST(SearchCommand, AGamingRefusalLeavesTheSearchInsideTheEngineRunning) {
    CommandHarness h;
    HeldChannel channel;
    channel.install(h);
    Opener opener(channel.release);
    auto held = std::async(std::launch::async,
                           [&] { return h.call("search", search_args("alpha", 5, "hybrid")); });
    // From here on the first search is certainly inside the engine and its token is in the cancel
    // slot.
    channel.entered.wait();
    // Sets the mode directly, so no switch cascade takes part in the test.
    h.state().app_mode.exchange(AppMode::Gaming);
    EXPECT_EQ(h.text("search", search_args("beta", 5, "hybrid")), "error: mode_blocked:gaming");
    // The refusal comes before the new search takes the cancel slot. Had it taken the slot first,
    // the token of "alpha" would be raised and its answer would be lost to a search that never
    // ran.
    EXPECT_FALSE(channel.token().is_raised());
    EXPECT_TRUE(*h.state().search_cancel.get() == channel.token());
    // The held search goes on after the mode is active again, so gaming has no say in how it ends.
    h.state().app_mode.exchange(AppMode::Active);
    opener.open();
    auto answer = held.get();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->size(), 3u);
    const auto rows = history(h);
    // One row only: the refused "beta" is not recorded.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].query, "alpha");
}

TEST(SearchCommand, SearchesSupersededBeforeOrInsideTheEngineAnswerEmpty) {
    CommandHarness h;
    HeldChannel channel;
    channel.install(h);
    Opener opener(channel.release);
    // First: inside the engine (held in its keyword channel). Second: waiting for the lock.
    // Third: the newest, which raises the second's token while it waits.
    auto first = std::async(std::launch::async,
                            [&] { return h.call("search", search_args("first", 5, "hybrid")); });
    channel.entered.wait();
    auto second = std::async(std::launch::async,
                             [&] { return h.call("search", search_args("second", 5, "hybrid")); });
    // The third search may start only when the second is known to be waiting for the engine's
    // lock; otherwise the two could arrive in either order and the newest would not be certain.
    ASSERT_TRUE(eventually([&] { return h.state().search_engine->waiting() == 1; }));
    // Taking the slot raises the token of the search that held it, even while that search is
    // inside the engine.
    EXPECT_TRUE(channel.token().is_raised());
    auto third = std::async(std::launch::async,
                            [&] { return h.call("search", search_args("third", 5, "hybrid")); });
    ASSERT_TRUE(eventually([&] { return h.state().search_engine->waiting() == 2; }));
    opener.open();
    // The channel gave this search three hits, but its token was raised before they came back, so
    // it answers with an empty list and not with an error.
    EXPECT_EQ(dump_json(*first.get()), "[]");
    EXPECT_EQ(dump_json(*second.get()), "[]");
    auto newest = third.get();
    ASSERT_TRUE(newest.ok()) << newest.error().message();
    EXPECT_EQ(newest->size(), 3u);
    // The superseded searches write no history; the second never reached the engine.
    EXPECT_EQ(channel.calls.load(), 2);
    const auto rows = history(h);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].query, "third");
    EXPECT_EQ(rows[0].result_count, 3);
}

TEST(SearchCommand, ASearchSupersededWhileReRankingKeepsItsHitsButWritesNoHistory) {
    CommandHarness h;
    // This replaces the keyword channel of the fused search only. The newer search below runs in
    // keyword mode and finds the real row, newer.txt.
    h.state().search_engine->lock()->set_channel(
        SearchEngine::Channel::Keyword,
        [](std::string_view, size_t, const search::SearchFilters&) { return three_hits(); });
    search_commands_add_file(h, "newer.txt", "the newer notes");
    ScriptedReranker reranker;
    // Set before the first search so that its one score call is the one that stops.
    reranker.hold_first = true;
    reranker.install(h);
    Opener opener(reranker.release);
    auto reranking = std::async(
        std::launch::async, [&] { return h.call("search", search_args("older", 5, "hybrid")); });
    // When the model has been entered, the older search has left the engine with its three hits
    // and is in its re-ranking stage.
    reranker.entered.wait();
    // The engine's lock is free while the older search re-ranks: a newer one runs through.
    auto newer = h.call("search", search_args("newer", 5, "keyword"));
    ASSERT_TRUE(newer.ok()) << newer.error().message();
    EXPECT_EQ(filenames(*newer), std::vector<std::string>{"newer.txt"});
    opener.open();
    auto older = reranking.get();
    ASSERT_TRUE(older.ok()) << older.error().message();
    // The newer search raised this one's token, but too late to empty the answer: the hits from
    // the engine are kept and only the history row is left out.
    EXPECT_EQ(older->size(), 3u);
    const auto rows = history(h);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].query, "newer");
}

TEST(SearchCommand, TheEngineIsAskedForTwiceTopKCappedAtSixty) {
    CommandHarness h;
    std::vector<size_t> limits;
    // The channel may be called on another thread, so the list is locked while it grows. It is
    // read only after the search has answered.
    std::mutex mutex;
    h.state().search_engine->lock()->set_channel(
        SearchEngine::Channel::Keyword,
        [&](std::string_view, size_t limit, const search::SearchFilters&) {
            std::lock_guard lock(mutex);
            limits.push_back(limit);
            return std::vector<SearchResult>{};
        });
    // How the fused search sizes its channels for an engine limit, measured here: the channel
    // is asked for `per_hit` times the engine's limit.
    {
        search::SearchFilters filters;
        filters.mode = "hybrid";
        // This search goes to the engine directly and not through the command, so it leaves no
        // history row; the count of five below depends on that.
        ASSERT_TRUE(h.state().search_engine->lock()->search("calibrate", 10, filters).ok());
    }
    ASSERT_EQ(limits.size(), 1u);
    // The channel was asked for limits[0] hits for an engine limit of 10. Dividing gives the
    // factor, so the test does not have to know it: with a factor of 3, the limits would be 30
    // here and 150 for topK 25.
    const size_t per_hit = limits[0] / 10;
    ASSERT_GT(per_hit, 0u);
    struct Case {
        Json top_k;
        size_t engine_limit;
    };
    // 25 is doubled to 50, 30 lands exactly on the cap, 100 would give 200 and is cut to 60, and
    // the largest unsigned 64-bit number also ends at 60.
    const Case cases[] = {
        {0, 0}, {25, 50}, {100, 60}, {30, 60}, {std::numeric_limits<uint64_t>::max(), 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(dump_json(c.top_k));
        limits.clear();
        // The query differs in each case, because the history keeps one row per query text and
        // would otherwise end with a single row.
        const std::string query = "limit " + dump_json(c.top_k);
        EXPECT_EQ(h.text("search", search_args(query, c.top_k, "hybrid")), "[]");
        // The channel is asked once even for topK 0, with a limit of 0.
        ASSERT_EQ(limits.size(), 1u);
        EXPECT_EQ(limits[0], c.engine_limit * per_hit);
    }
    // topK 0 still records the query, with no results.
    const auto rows = history(h);
    ASSERT_EQ(rows.size(), 5u);
    bool saw_zero = false;
    for (const auto& r : rows) {
        EXPECT_EQ(r.result_count, 0);
        saw_zero = saw_zero || r.query == "limit 0";
    }
    EXPECT_TRUE(saw_zero);
}

// The re-rank table over three indexed files, with the engine's own answer (its clock fixed)
// as the reference: modes that are not exactly "semantic" or "hybrid", and one hit, come back
// as the engine gave them; the two re-ranked modes come back in the blended order.
TEST(SearchCommand, ReRanksExactlyTheSemanticAndHybridModesWithTwoOrMoreHits) {
    CommandHarness h;
    // The word occurs four times, twice and once, which gives the engine's order a, b, c. Only
    // lonely.txt has the walrus, for the case with a single hit.
    search_commands_add_file(h, "a.txt", "invoice invoice invoice invoice for the march order");
    search_commands_add_file(h, "b.txt", "invoice invoice for april");
    search_commands_add_file(h, "c.txt", "one invoice only");
    search_commands_add_file(h, "lonely.txt", "the walrus report");
    // The clock stands still so that the reference search and the command's search, run one after
    // the other, give the same scores.
    h.state().search_engine->lock()->set_clock(
        std::make_shared<FakeClock>(parse_rfc3339("2024-06-01T00:00:00+00:00").value()));
    ScriptedReranker reranker;
    // The weakest engine hit is the re-ranker's favourite.
    reranker.probability = [](const std::string& passage) {
        // The passage handed to the model begins with the file's name in square brackets, which is
        // how the script recognises c.txt.
        return passage.starts_with("[c.txt] ") ? 0.95f : 0.05f;
    };
    reranker.install(h);

    auto engine_answer = [&](const std::string& query, const std::string& mode) {
        search::SearchFilters filters;
        filters.mode = mode;
        // The limit of 10 is twice the topK of 5 used below, so the engine is asked exactly as the
        // command asks it.
        auto hits = h.state().search_engine->lock()->search(query, 10, filters);
        EXPECT_TRUE(hits.ok());
        return hits.ok() ? *hits : std::vector<SearchResult>{};
    };
    struct Case {
        const char* mode;
        const char* query;
        bool reranked;
    };
    // "Hybrid" with a capital letter is not re-ranked, as the mode is compared exactly. The walrus
    // query has the right mode but one hit, which leaves nothing to reorder.
    const Case cases[] = {{"keyword", "invoice", false}, {"exact", "invoice", false},
                          {"Hybrid", "invoice", false},  {"hybrid", "walrus", false},
                          {"semantic", "invoice", true}, {"hybrid", "invoice", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.query);
        const std::vector<SearchResult> engine = engine_answer(c.query, c.mode);
        ASSERT_FALSE(engine.empty());
        // The counter runs on across the cases, so the difference is taken. All three passages go
        // to the model in one call, hence 1 and not 3.
        const int before = reranker.scores.load();
        auto answer = h.call("search", search_args(c.query, 5, c.mode));
        ASSERT_TRUE(answer.ok()) << answer.error().message();
        EXPECT_EQ(reranker.scores.load() - before, c.reranked ? 1 : 0);
        Json expected = Json::array();
        if (!c.reranked) {
            for (const SearchResult& r : engine) expected.push_back(search::to_json(r));
            EXPECT_EQ(dump_json(*answer), dump_json(expected));
            continue;
        }
        // By hand: 0.6 p + 0.4 max(score / top, 0), where p is 0.95 for c.txt and 0.05 else.
        ASSERT_EQ(engine.size(), 3u);
        // The blend proves something only if c.txt is the engine's last hit, so that is checked
        // first.
        EXPECT_EQ(engine.back().filename, "c.txt");
        const double top = engine.front().score;
        ASSERT_GT(top, 0);
        // a.txt has the top score and gets 0.03 + 0.4 = 0.43. c.txt starts at 0.57 before its
        // engine share is added, so it passes a.txt. b.txt gets 0.03 plus less than 0.4 and stays
        // behind.
        EXPECT_EQ(filenames(*answer), (std::vector<std::string>{"c.txt", "a.txt", "b.txt"}));
        // The model returns float, and 0.95f widened to double is not the double 0.95. The
        // expected value has to take the same way through float to match.
        EXPECT_DOUBLE_EQ((*answer)[0]["score"].get<double>(),
                         0.6 * double(0.95f) + 0.4 * engine[2].score / top);
        EXPECT_DOUBLE_EQ((*answer)[1]["score"].get<double>(), 0.6 * double(0.05f) + 0.4);
        EXPECT_DOUBLE_EQ((*answer)[2]["score"].get<double>(),
                         0.6 * double(0.05f) + 0.4 * engine[1].score / top);
    }

    // A re-ranker that yields nothing (its profile disables it, or its model does not load)
    // leaves the engine's answer.
    for (const char* profile : {"lite", "balanced"}) {
        SCOPED_TRACE(profile);
        h.state().reranker.emplace(
            h.data_dir() / "models", true, profile,
            [](const std::filesystem::path&, bool) -> Result<std::unique_ptr<ml::RerankModel>> {
                return Error("no model files");
            });
        Json expected = Json::array();
        for (const SearchResult& r : engine_answer("invoice", "hybrid"))
            expected.push_back(search::to_json(r));
        EXPECT_EQ(h.text("search", search_args("invoice", 5, "hybrid")), dump_json(expected));
    }
}

TEST(SearchCommand, ReRankingIsDeferredOnlyForAnUnloadedModelOnASmallMachineDuringAnIndexRun) {
    testing::LogCapture log;
    CommandHarness h;
    h.state().search_engine->lock()->set_channel(
        SearchEngine::Channel::Keyword,
        [](std::string_view, size_t, const search::SearchFilters&) { return three_hits(); });
    ScriptedReranker reranker;
    reranker.install(h);
    const std::string line =
        "[search] rerank deferred: low-memory machine, index run active, reranker not loaded yet "
        "(BM25 + bi-encoder order until the run ends)";
    struct Case {
        bool loaded;
        uint64_t ram_mb;
        bool index_run;
    };
    // The three conditions give eight combinations, and all of them are here. The one that defers
    // stands twice, to show that the second deferral writes no second log line.
    for (const Case& c :
         {Case{false, 12288, true}, Case{false, 12288, true}, Case{false, 12289, true},
          Case{false, 12288, false}, Case{true, 12288, true}, Case{true, 12289, false},
          Case{false, 12289, false}, Case{true, 12289, true}, Case{true, 12288, false}}) {
        SCOPED_TRACE(::testing::Message() << "loaded " << c.loaded << ", " << c.ram_mb
                                          << " MB, index run " << c.index_run);
        // Scoring something loads the model. This happens before the counter is read, so the
        // warm-up call is not taken for the search's own.
        if (c.loaded) {
            ASSERT_TRUE(
                h.state().reranker->score("warm", std::vector<std::string>{"x"}).has_value());
        } else {
            // The previous row's search may have loaded the model, so it is dropped explicitly.
            h.state().reranker->unload();
        }
        ASSERT_EQ(h.state().reranker->is_loaded(), c.loaded);
        h.state().total_ram_mb = [ram = c.ram_mb] { return ram; };
        // This flag is what tells the search that an index run is active.
        h.state().summary_activity->store(c.index_run);
        const int before = reranker.scores.load();
        auto answer = h.call("search", search_args("alpha", 5, "hybrid"));
        ASSERT_TRUE(answer.ok()) << answer.error().message();
        EXPECT_EQ(answer->size(), 3u);
        // All three conditions are needed, and 12288 MB still counts as a small machine. One MB
        // more and the search re-ranks.
        const bool deferred = !c.loaded && c.ram_mb <= 12288 && c.index_run;
        EXPECT_EQ(reranker.scores.load() - before, deferred ? 0 : 1);
    }
    // Two deferred searches, one line.
    EXPECT_EQ(log.count(line), 1u);
}

TEST(SearchCommand, ADeferredSearchDoesNotWaitForAnotherSearchsFirstModelLoad) {
    CommandHarness h;
    h.state().search_engine->lock()->set_channel(
        SearchEngine::Channel::Keyword,
        [](std::string_view, size_t, const search::SearchFilters&) { return three_hits(); });
    std::latch loading(1), release(1);
    h.state().reranker.emplace(
        h.data_dir() / "models", true, "balanced",
        [&](const std::filesystem::path&, bool) -> Result<std::unique_ptr<ml::RerankModel>> {
            loading.count_down();
            release.wait();
            return Error("the download was slow and then failed");
        });
    // Small enough for the deferral, which so far lacks only the index run.
    h.state().total_ram_mb = [] { return uint64_t{8192}; };
    Opener opener(release);
    auto first = std::async(std::launch::async,
                            [&] { return h.call("search", search_args("first", 5, "hybrid")); });
    // The order matters: if the index run had been flagged earlier, the first search would itself
    // have been deferred, the loader never called and this wait never ended.
    loading.wait();
    // An index run starts while the first search still holds the model slot for its load.
    h.state().summary_activity->store(true);
    auto second = std::async(std::launch::async,
                             [&] { return h.call("search", search_args("second", 5, "hybrid")); });
    // A time limit turns a search that waits for the model slot into a failed check instead of a
    // hanging test.
    const bool answered = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Opened before the assertion, because the futures wait for their threads when they are
    // destroyed, and the first thread is stuck in the loader until then.
    opener.open();
    ASSERT_TRUE(answered);
    auto hits = second.get();
    ASSERT_TRUE(hits.ok()) << hits.error().message();
    EXPECT_EQ(hits->size(), 3u);
    // The load failed after the release, and the first search still answers with the engine's
    // three hits.
    EXPECT_EQ(first.get()->size(), 3u);
}

TEST(SearchCommand, TheLogLineCarriesAtMostThirtyBytesOfTheQueryBetweenItsMarks) {
    testing::LogCapture log;
    CommandHarness h;
    search_commands_add_file(h, "invoice.txt", "the invoice for march");
    // "é" takes two bytes in UTF-8, the 30th and 31st here. Cutting at exactly 30 would leave half
    // a character in the log.
    const std::string cut(29, 'a');
    // The times vary from run to run, so only the names, their order and the fixed values are
    // compared. The $ makes sure that nothing follows the last field.
    const std::regex fields(
        " mode=keyword lock_ms=\\d+ search_ms=\\d+ rerank_ms=\\d+ total_ms=\\d+ results=\\d+ "
        "cancelled=false$");
    struct Case {
        std::string query;
        std::string logged;  // as the log file holds it
    };
    const Case cases[] = {
        // The 31st byte lies inside "é": the cut keeps 29 bytes.
        {cut + "\u00e9 and more", cut},
        // A typed closing mark and a line break stay inside the marks as visible escapes.
        {"a\u00bbb\nc", "a\\\\u00bbb\\\\nc"},
        {"\u00ab quoted \u00bb", "\\\\u00ab quoted \\\\u00bb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        ASSERT_TRUE(h.call("search", search_args(c.query, 5, "keyword")).ok());
        // The search text contains both marks, so the query must fill the whole space between
        // them; a longer or shorter cut finds no line.
        const auto lines = log.matching("search q\u00ab" + c.logged + "\u00bb");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::regex_search(lines[0], fields)) << lines[0];
        const std::string& l = lines[0];
        const size_t open = l.find("\u00ab");
        // Each mark may stand in the line only once. A query that could bring its own closing mark
        // would make it unclear where the query ends and the fields begin.
        EXPECT_EQ(l.find("\u00ab", open + 1), std::string::npos) << l;
        EXPECT_EQ(l.find("\u00bb"), l.rfind("\u00bb")) << l;
    }
}

TEST(SearchCommand, HistoryKeepsOneRowPerTrimmedQueryAndTheNewest500) {
    CommandHarness h;
    search_commands_add_file(h, "budget.txt", "the budget for 2024");
    // Blank queries write nothing.
    for (const char* blank : {"", "   ", "\u3000\u00a0"})
        EXPECT_EQ(h.text("search", search_args(blank, 5, "keyword")), "[]");
    EXPECT_TRUE(history(h).empty());
    // Other spaces around the same text, Unicode spaces included, refresh the one row.
    ASSERT_TRUE(h.call("search", search_args("budget", 5, "keyword")).ok());
    ASSERT_EQ(history(h).size(), 1u);
    // The ideographic space, the no-break space and the line break are all trimmed, so this is
    // "budget" again. The row takes over the new mode, and topK 0 makes its count 0.
    ASSERT_TRUE(h.call("search", search_args("\u3000 budget\u00a0\n", 0, "exact")).ok());
    auto rows = history(h);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].query, "budget");
    EXPECT_EQ(rows[0].search_mode, "exact");
    EXPECT_EQ(rows[0].result_count, 0);
    // The 501st distinct query leaves the newest 500.
    // 499 more rows in one statement, each newer than the first: its time text with digits
    // added to its fraction.
    std::string base = rows[0].created_at.substr(0, rows[0].created_at.size() - 6);
    if (base.find('.') == std::string::npos) base += '.';
    ASSERT_TRUE(h.db()
                    .execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                             "i < 499) INSERT INTO search_history (query, search_mode, "
                             "result_count, search_time_ms, created_at) SELECT 'q' || i, "
                             "'keyword', 1, 1, ? || printf('%04d', i) || '+00:00' FROM n",
                             {base})
                    .ok());
    // The first row and the 499 added make 500, so the history is full but nothing has been
    // dropped yet.
    ASSERT_EQ(history(h).size(), 500u);
    ASSERT_TRUE(h.call("search", search_args("one more", 5, "keyword")).ok());
    rows = history(h);
    ASSERT_EQ(rows.size(), 500u);
    EXPECT_EQ(rows[0].query, "one more");
    // "budget" is the oldest of the 501 rows, so it is the one that has to go.
    for (const auto& r : rows) EXPECT_NE(r.query, "budget");
}

// ---- History, views, preferences, analysis ------------------------------------------------

TEST(SearchHistoryCommands, NewestTenWithTheModeKeyAndIdsContinueAfterClearing) {
    CommandHarness h;
    EXPECT_EQ(h.text("get_search_history"), "[]");
    // Eleven searches are one more than the list shows, so "query 0" must be missing. Even numbers
    // search as hybrid and odd ones as keyword, which is why the first two listed rows, 10 and 9,
    // differ in mode.
    for (int i = 0; i < 11; ++i) {
        ASSERT_TRUE(h.call("search", search_args("query " + std::to_string(i), 3,
                                                 i % 2 ? "keyword" : "hybrid"))
                        .ok());
        // Reading the history waits for the row to be written, so the rows are stored in the order
        // of the searches.
        ASSERT_EQ(history(h).size(), static_cast<size_t>(i + 1));
    }
    auto listed = h.call("get_search_history");
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 10u);
    EXPECT_EQ(testing::json_keys((*listed)[0]),
              (std::vector<std::string>{"created_at", "id", "mode", "query", "result_count",
                                        "search_time_ms"}));
    EXPECT_EQ((*listed)[0]["query"], "query 10");
    EXPECT_EQ((*listed)[0]["mode"], "hybrid");
    EXPECT_EQ((*listed)[1]["mode"], "keyword");
    EXPECT_EQ((*listed)[9]["query"], "query 1");
    const int64_t last_id = (*listed)[0]["id"].get<int64_t>();

    EXPECT_EQ(h.text("clear_search_history"), "null");
    EXPECT_EQ(h.text("get_search_history"), "[]");
    ASSERT_TRUE(h.call("search", search_args("after clearing", 3, "keyword")).ok());
    ASSERT_EQ(history(h).size(), 1u);
    auto again = h.call("get_search_history");
    ASSERT_TRUE(again.ok());
    // Clearing removes the rows but does not start the ids again, so an id from before cannot come
    // to mean another search.
    EXPECT_GT((*again)[0]["id"].get<int64_t>(), last_id);
}

TEST(SavedViewCommands, ANameSavedTwiceIsOneNewerViewAndTheBoundsHold) {
    CommandHarness h;
    EXPECT_EQ(h.text("list_views"), "[]");
    EXPECT_EQ(h.text("save_view", {{"name", "pdfs"}, {"filtersJson", "{\"fileTypes\":[\"pdf\"]}"}}),
              "null");
    // The filters are kept as plain text and not parsed, so text that is not JSON is accepted.
    EXPECT_EQ(h.text("save_view", {{"name", "other"}, {"filtersJson", "not json at all"}}), "null");
    auto first = h.call("list_views");
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->size(), 2u);
    // The list is newest first, so the view saved first is at index 1.
    const Json old_pdfs = (*first)[1];
    EXPECT_EQ(old_pdfs["name"], "pdfs");
    EXPECT_EQ(h.text("save_view", {{"name", "pdfs"}, {"filtersJson", "{}"}}), "null");
    auto views = h.call("list_views");
    ASSERT_TRUE(views.ok());
    ASSERT_EQ(views->size(), 2u);
    EXPECT_EQ(testing::json_keys((*views)[0]),
              (std::vector<std::string>{"created_at", "filters_json", "id", "name"}));
    EXPECT_EQ((*views)[0]["name"], "pdfs");
    EXPECT_EQ((*views)[0]["filters_json"], "{}");
    // Saving under a known name does not edit the old row in place: the view gets a higher id and
    // moves to the front.
    EXPECT_GT((*views)[0]["id"].get<int64_t>(), old_pdfs["id"].get<int64_t>());
    // Greater or equal, because both saves can fall on the same time text.
    EXPECT_GE((*views)[0]["created_at"].get<std::string>(),
              old_pdfs["created_at"].get<std::string>());

    // An id never used: null, nothing changes.
    EXPECT_EQ(h.text("delete_view", {{"id", 987654}}), "null");
    EXPECT_EQ(h.call("list_views")->size(), 2u);
    // Index 1 is now "other", since "pdfs" moved to the front when it was saved again.
    EXPECT_EQ(h.text("delete_view", {{"id", (*views)[1]["id"]}}), "null");
    EXPECT_EQ(h.call("list_views")->size(), 1u);

    // The page's texts are bounded: a name of 256 bytes and filters of 8,192 pass.
    struct Bound {
        std::string name;
        std::string filters;
        const char* result;
    };
    // The bounds count bytes and not characters: 255 letters and a two-byte "é" are 256 characters
    // but 257 bytes, and 8191 plus the same character gives 8193.
    const Bound bounds[] = {
        {std::string(256, 'n'), std::string(8192, 'f'), "null"},
        {std::string(255, 'n') + "\u00e9", "{}", "error: view name too long"},
        {"big", std::string(8191, 'f') + "\u00e9", "error: view filters too large"},
    };
    for (const Bound& b : bounds) {
        SCOPED_TRACE(b.result);
        EXPECT_EQ(h.text("save_view", {{"name", b.name}, {"filtersJson", b.filters}}), b.result);
    }
    // One view was left after the deletion and one of the three bounds was accepted, which makes
    // two.
    EXPECT_EQ(h.call("list_views")->size(), 2u);
}

TEST(SearchPrefsCommands, PrefsUpTo8192BytesAreStoredAndLargerOnesKeepTheOldValue) {
    CommandHarness h;
    EXPECT_EQ(h.text("get_search_prefs"), "null");
    const std::string fits(8192, 'p');
    EXPECT_EQ(h.text("set_search_prefs", {{"prefs", fits}}), "null");
    EXPECT_EQ(h.call("get_search_prefs")->get<std::string>(), fits);
    // 8,191 bytes and a two-byte character: 8,193 bytes.
    EXPECT_EQ(h.text("set_search_prefs", {{"prefs", std::string(8191, 'q') + "\u00e9"}}),
              "error: search_prefs too large");
    // The refused text was not stored, cut or whole; the earlier value is still there to the byte.
    EXPECT_EQ(h.call("get_search_prefs")->get<std::string>(), fits);
    EXPECT_EQ(h.text("set_search_prefs", {{"prefs", "{\"mode\":\"keyword\"}"}}), "null");
    // The preferences come back as a JSON string holding the stored text, with its quotes escaped,
    // and not as a parsed object.
    EXPECT_EQ(h.text("get_search_prefs"), "\"{\\\"mode\\\":\\\"keyword\\\"}\"");
}

TEST(AnalyzeQueryCommand, IntentAndSuggestedExtensionsOfTheQueryAsTheEngineReadsIt) {
    CommandHarness h;
    struct Case {
        std::string query;
        const char* result;
    };
    // The answers are compared as text, so the order of the suggested extensions counts too. A
    // neutral query gets an empty list and not null.
    const Case cases[] = {
        {"photos from 2023",
         R"({"intent":"visual","suggested_extensions":["jpg","jpeg","png","gif","bmp","webp","tiff","tif","heic","raw","cr2","nef","arw"]})"},
        {"excel sheets",
         R"({"intent":"document","suggested_extensions":["xlsx","xls","csv","ods"]})"},
        {"walks by the river", R"({"intent":"neutral","suggested_extensions":[]})"},
        // Type words past the engine's query limit are not read.
        {std::string(search::SearchEngine::kMaxQueryBytes, 'x') + " photos",
         R"({"intent":"neutral","suggested_extensions":[]})"},
    };
    for (const Case& c : cases) {
        // Shortened because the last query is longer than the engine's limit and would flood the
        // trace.
        SCOPED_TRACE(c.query.substr(0, 40));
        EXPECT_EQ(h.text("analyze_query", {{"query", c.query}}), c.result);
    }
}

}  // namespace
}  // namespace vantorel
