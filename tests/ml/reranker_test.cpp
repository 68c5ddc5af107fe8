// The cross-encoder re-ranker against an independent NumPy implementation of the
// XLM-RoBERTa sequence classifier (scores agree within 1e-4), and the handle's profile
// gating, lazy loading through a loopback hub, unloading and failure absorption.
#include "ml/reranker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <new>

#include "fakes/fake_hub_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tensor/fixture_arrays.h"

namespace vantorel::ml {
namespace {

namespace fs = std::filesystem;
const fs::path kRerankerData = VANTOREL_TEST_DATA_DIR;
const std::string kQuery = "find my local files";
// The reference scores are stored in this order, so adding, removing or moving a passage needs new
// reference values too.
const std::vector<std::string> kPassages = {"search files on my local engine",
                                            "the cat sat on the mat", "hello world",
                                            "the river runs fast"};

TEST(RerankerTest, ScoresMatchTheReferenceInPassageOrder) {
    auto r = Reranker::from_directory(kRerankerData / "tiny-reranker", true);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto scores = r->score(kQuery, kPassages);
    ASSERT_TRUE(scores.ok()) << scores.error().message();
    testing::FixtureArrays fx((kRerankerData / "encoder_reference.bin").string());
    const auto& want = fx.f32("rerank.scores");
    // Asserted before the loop, which indexes scores and kPassages by the length of the reference.
    ASSERT_EQ(scores->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR((*scores)[i], want[i], 1e-4f) << kPassages[i];
        EXPECT_GE((*scores)[i], 0.0f);
        EXPECT_LE((*scores)[i], 1.0f);
    }
    // A passage far beyond the token limit is cut so that the pair fits in 512 tokens.
    std::string long_passage;
    // 700 repeats of four words make 2800 words, far more than the pair may hold, so the score
    // succeeds only if the passage is shortened and not refused.
    for (int i = 0; i < 700; ++i) long_passage += "the river runs fast ";
    auto long_score = r->score(kQuery, std::vector<std::string>{long_passage});
    ASSERT_TRUE(long_score.ok()) << long_score.error().message();
    EXPECT_EQ(long_score->size(), 1u);
    // No passages is valid input and gives an empty list of scores, not an error.
    EXPECT_TRUE(r->score(kQuery, {})->empty());
}

// The system clock, except that its first monotonic reading throws: the weights download
// reads it before the transfer starts, so the first load fails with an exception.
class ThrowOnceClock final : public Clock {
  public:
    explicit ThrowOnceClock(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
    TimePoint now() const override { return system_clock()->now(); }
    std::chrono::steady_clock::time_point monotonic() const override {
        // exchange returns the old value, so exactly one caller sees false and runs the thrower,
        // even if several threads ask at once. Later readings go straight to the system clock.
        if (!thrown_.exchange(true)) thrower_();
        return system_clock()->monotonic();
    }

  private:
    std::function<void()> thrower_;
    // Mutable because the reading that changes it is a const method of Clock.
    mutable std::atomic<bool> thrown_{false};
};

class RerankerHandleTest : public ::testing::Test {
  protected:
    // Called by the tests that need a model and not from SetUp, so that a test can also start with
    // a server that has no files.
    void serve_model() {
        for (const char* f : {"config.json", "tokenizer.json"})
            server.add_file(std::string(kRerankerRepo), f,
                            testing::read_file(kRerankerData / "tiny-reranker" / f), false);
        server.add_file(std::string(kRerankerRepo), "model.safetensors",
                        testing::read_file(kRerankerData / "tiny-reranker" / "model.safetensors"),
                        true);
    }
    // Handles from one test share the fixture's api and cache folder, so files downloaded through
    // one are already there for the next.
    RerankerHandle handle(const std::string& profile) {
        return RerankerHandle(dir / "models", true, profile,
                              default_reranker_loader(ModelSource{&api, nullptr, system_clock()}));
    }
    testing::FakeHubServer server;
    testing::TempDir dir;
    // Has to come after server, because members are initialised in order of declaration and this
    // one reads the server's endpoint.
    HubApi api{HubClientOptions{server.endpoint(), std::nullopt, {}}};
};

TEST_F(RerankerHandleTest, OnlyBalancedAndMaxProfilesScore) {
    serve_model();
    // Profile names are matched exactly: "Max" with a capital is refused like an unknown or an
    // empty name.
    for (const char* profile : {"lite", "Max", "", "performance"}) {
        RerankerHandle h = handle(profile);
        EXPECT_FALSE(h.enabled_for_profile()) << profile;
        EXPECT_FALSE(h.score(kQuery, kPassages).has_value()) << profile;
        EXPECT_FALSE(h.is_loaded()) << profile;
    }
    // No request was made although the model is on offer, so the profile is checked before any
    // loading starts.
    EXPECT_TRUE(server.requests().empty());
    RerankerHandle h = handle("lite");
    // The profile is not fixed at construction: the same handle is let through once its profile is
    // changed.
    h.set_profile("balanced");
    EXPECT_TRUE(h.enabled_for_profile());
    h.set_profile("max");
    EXPECT_TRUE(h.enabled_for_profile());
}

TEST_F(RerankerHandleTest, LoadsOnFirstUseUnloadsAndLoadsAgain) {
    serve_model();
    RerankerHandle h = handle("balanced");
    EXPECT_FALSE(h.idle_duration().has_value());
    // An empty list still loads the model and returns an empty list, not nothing.
    auto empty = h.score(kQuery, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(h.is_loaded());
    EXPECT_TRUE(h.idle_duration().has_value());
    auto scores = h.score(kQuery, kPassages);
    ASSERT_TRUE(scores.has_value());
    EXPECT_EQ(scores->size(), kPassages.size());
    RerankerHandle copy = h;  // clones share the model
    // Unloading through the copy empties the slot for h as well, and its idle time goes with it.
    copy.unload();
    EXPECT_FALSE(h.is_loaded());
    EXPECT_FALSE(h.idle_duration().has_value());
    auto again = h.score(kQuery, kPassages);
    ASSERT_TRUE(again.has_value());
    // Exact equality is intended: the reloaded model has the same weights and input, so nothing
    // may differ, not even in the last bits.
    EXPECT_EQ(*again, *scores);
}

TEST_F(RerankerHandleTest, MissingModelFilesGiveNothingAndAWarningEachTime) {
    testing::LogCapture log;
    RerankerHandle h = handle("max");
    EXPECT_FALSE(h.score(kQuery, kPassages).has_value());
    // The failure of the first call is not remembered; this one tries to load again, which is why
    // two warnings are expected.
    EXPECT_FALSE(h.score(kQuery, kPassages).has_value());
    EXPECT_FALSE(h.is_loaded());
    EXPECT_EQ(
        log.count(
            "Reranker load failed (will fall back to bi-encoder ranking): download tokenizer.json"),
        2u);
}

TEST(RerankerDownloadTest, EachMissingFileIsNamedInTheWarning) {
    const struct {
        bool config, weights;
        // The tokenizer is served in both cases, so these steps come after it. With config and
        // weights both missing the error names config.json, which shows that it is fetched before
        // the weights.
        const char* error;
    } cases[] = {{false, false, "download config.json: "},
                 {true, false, "download model.safetensors: "}};
    for (const auto& c : cases) {
        // Server and folder are made anew for each case, so a file offered or cached in one case
        // cannot hide its absence in the next.
        testing::FakeHubServer server;
        testing::TempDir dir;
        const fs::path m = kRerankerData / "tiny-reranker";
        const std::string repo(kRerankerRepo);
        server.add_file(repo, "tokenizer.json", testing::read_file(m / "tokenizer.json"), false);
        if (c.config)
            server.add_file(repo, "config.json", testing::read_file(m / "config.json"), false);
        HubApi api{HubClientOptions{server.endpoint(), std::nullopt, {}}};
        testing::LogCapture log;
        RerankerHandle h(dir / "models", true, "max",
                         default_reranker_loader(ModelSource{&api, nullptr, system_clock()}));
        EXPECT_FALSE(h.score(kQuery, kPassages).has_value()) << c.error;
        EXPECT_FALSE(h.is_loaded()) << c.error;
        EXPECT_EQ(log.count(std::string("Reranker load failed (will fall back to bi-encoder "
                                        "ranking): ") +
                            c.error),
                  1u)
            << c.error;
    }
}

TEST_F(RerankerHandleTest, AScoreErrorIsAbsorbedAndTheModelStaysLoaded) {
    serve_model();
    testing::LogCapture log;
    RerankerHandle h = handle("balanced");
    // The byte 0xff cannot occur in UTF-8, so the tokenizer has to refuse the query. The space
    // after it also ends the hex escape in the literal.
    EXPECT_FALSE(h.score("bad \xff query", kPassages).has_value());
    EXPECT_EQ(
        log.count("Reranker score failed: tokenizer encode_batch: input text is not valid UTF-8"),
        1u);
    // A score that fails is told apart from a load that fails: the model is kept, and the next
    // valid query gets its scores.
    EXPECT_TRUE(h.is_loaded());
    EXPECT_TRUE(h.score(kQuery, kPassages).has_value());
}

TEST_F(RerankerHandleTest, AnExceptionWhileLoadingPoisonsTheSlotUntilTheNextScore) {
    serve_model();
    const struct {
        // The second case throws an int, which has no message to pass on, so the log shows a fixed
        // text in its place.
        const char* what;
        std::function<void()> thrower;
        const char* message;
    } cases[] = {{"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
                 {"not an exception class", [] { throw 7; }, "non-string panic payload"}};
    for (const auto& c : cases) {
        testing::LogCapture log;
        testing::TempDir cache;  // a fresh cache, so that the weights are downloaded
        // A HubApi keeps the first cache folder it is given, so the fixture's own one could not be
        // moved to a new cache for each case.
        HubApi fresh{HubClientOptions{server.endpoint(), std::nullopt, {}}};
        RerankerHandle h(cache / "models", true, "max",
                         default_reranker_loader(ModelSource{
                             &fresh, nullptr, std::make_shared<ThrowOnceClock>(c.thrower)}));
        // The exception must not leave score: the caller gets no value, as with any other failed
        // load, and the text goes into the warning.
        EXPECT_FALSE(h.score(kQuery, kPassages).has_value()) << c.what;
        EXPECT_EQ(log.count(std::string("Reranker load failed (will fall back to bi-encoder "
                                        "ranking): ") +
                            c.message),
                  1u)
            << c.what;
        EXPECT_FALSE(h.is_loaded()) << c.what;
        // The failing call only marks the slot; the next score reports and clears it, then loads.
        const std::string poisoned =
            "Reranker lock was poisoned by an earlier panic; dropping the model";
        EXPECT_EQ(log.count(poisoned), 0u) << c.what;
        // The clock throws only once, so this second attempt can complete the download and load
        // the model.
        auto scores = h.score(kQuery, kPassages);
        ASSERT_TRUE(scores.has_value()) << c.what;
        EXPECT_EQ(scores->size(), kPassages.size());
        EXPECT_TRUE(h.is_loaded());
        ASSERT_TRUE(h.score(kQuery, kPassages).has_value());
        // Still one after two more scores, so the mark was cleared by the first of them and not
        // reported again.
        EXPECT_EQ(log.count(poisoned), 1u) << c.what;
    }
}

// A scripted model: fixed scores, its calls counted.
class ScriptedModel final : public RerankModel {
  public:
    // The counter is shared with the test because the handle owns the model and destroys it on
    // unload; the count can still be read afterwards.
    explicit ScriptedModel(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
    Result<std::vector<float>> score(std::string_view, std::span<const std::string> p) override {
        ++*calls_;
        return std::vector<float>(p.size(), 0.5f);
    }

  private:
    std::shared_ptr<std::atomic<int>> calls_;
};

TEST(RerankerHandleLoader, StatusReadsNeverWaitForAScoreThatIsStillLoading) {
    // The first latch tells the test that the loader is running, and the second keeps it there, so
    // the status reads below surely fall within the load without any sleep.
    std::latch loading(1), release(1);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto clock = std::make_shared<FakeClock>(TimePoint{});
    // The scripted loader ignores the folder, so a path that does not exist will do.
    RerankerHandle h(
        "/nonexistent", true, "balanced",
        [&](const fs::path&, bool) -> Result<std::unique_ptr<RerankModel>> {
            loading.count_down();
            release.wait();
            return std::unique_ptr<RerankModel>(std::make_unique<ScriptedModel>(calls));
        },
        clock);
    std::future<std::optional<std::vector<float>>> first =
        std::async(std::launch::async, [&] { return h.score(kQuery, kPassages); });
    loading.wait();
    // The score holds the model lock for the whole load; the status reads answer meanwhile.
    auto status = std::async(std::launch::async, [&] {
        return std::make_pair(h.is_loaded(), h.idle_duration().has_value());
    });
    // The time limit turns a status read that waits for the lock into a failed check instead of a
    // test that hangs.
    const bool answered = status.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before the assertion, and the order matters: a failed ASSERT returns from the test,
    // and the destructor of first would then wait for a load that nothing lets finish.
    release.count_down();
    ASSERT_TRUE(answered);
    // While the load is under way the handle reports no model and no idle time, as before first
    // use.
    EXPECT_EQ(status.get(), std::make_pair(false, false));
    auto scores = first.get();
    ASSERT_TRUE(scores.has_value());
    EXPECT_EQ(*scores, std::vector<float>(kPassages.size(), 0.5f));
    EXPECT_TRUE(h.is_loaded());
    clock->advance(std::chrono::seconds(7));
    // The fake clock has moved only by these 7 seconds since the score, so the idle time can be
    // compared exactly.
    EXPECT_EQ(h.idle_duration(), std::chrono::steady_clock::duration(std::chrono::seconds(7)));
    h.unload();
    EXPECT_FALSE(h.is_loaded());
    EXPECT_FALSE(h.idle_duration().has_value());
    EXPECT_EQ(calls->load(), 1);
}

TEST(RerankerHandleLoader, AFailingOrEmptyLoaderGivesNothingEachTime) {
    testing::LogCapture log;
    int loads = 0;
    RerankerHandle failing("/nonexistent", true, "max",
                           [&](const fs::path&, bool) -> Result<std::unique_ptr<RerankModel>> {
                               // Counts the attempts themselves, so the test can tell a second try
                               // from a repeated warning about the first.
                               ++loads;
                               return Error("no model here");
                           });
    EXPECT_FALSE(failing.score(kQuery, kPassages).has_value());
    EXPECT_FALSE(failing.score(kQuery, kPassages).has_value());
    EXPECT_EQ(loads, 2);
    EXPECT_FALSE(failing.is_loaded());
    // This loader reports success but hands over a null pointer. The handle has to treat that as a
    // failed load, with a reason of its own, and leave the slot empty.
    RerankerHandle empty("/nonexistent", true, "max",
                         [](const fs::path&, bool) { return std::unique_ptr<RerankModel>(); });
    EXPECT_FALSE(empty.score(kQuery, kPassages).has_value());
    EXPECT_FALSE(empty.is_loaded());
    EXPECT_EQ(
        log.count("Reranker load failed (will fall back to bi-encoder ranking): no model here"),
        2u);
    // Both handles write to the same capture; the different reasons keep their warnings apart, two
    // for the failing loader and one for the empty one.
    EXPECT_EQ(log.count("Reranker load failed (will fall back to bi-encoder ranking): the loader "
                        "gave no model"),
              1u);
}

}  // namespace
}  // namespace vantorel::ml
