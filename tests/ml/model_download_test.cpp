/*
 * Tests download progress at two levels. Reporter is driven by hand with a fake clock, which makes
 * the gaps between events exact, while fetch_with and ModelSource run against a fake hub server
 * that sends the weights in slow pieces or stalls. What reached the sink, the log and the cache
 * folder is checked once the calls have returned. The fetch tests give the HubApi a cache folder
 * through client() before they fetch.
 */
#include "ml/model_download.h"

#include <gtest/gtest.h>

#include <random>
#include <stop_token>
#include <thread>

#include "fakes/fake_hub_server.h"
#include "ml/hub_api.h"
#include "ml/model_source.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantorel::ml::model_download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHubServer;
using testing::LogCapture;
using testing::TempDir;

// Records each event with the fake clock's reading at the moment it was sent.
class TimedSink final : public EventSink {
  public:
    explicit TimedSink(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}
    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>& target) override {
        // The lock covers only the sending side; the tests read events directly, after the
        // reporter's calls have returned.
        std::lock_guard lock(mutex_);
        EXPECT_EQ(event, "model-download-progress");
        EXPECT_FALSE(target.has_value());  // every window
        events.push_back({clock_->monotonic(), payload});
    }
    struct Sent {
        std::chrono::steady_clock::time_point at;
        Json payload;
    };
    std::vector<Sent> events;

  private:
    std::mutex mutex_;
    std::shared_ptr<const Clock> clock_;
};

TEST(Reporter, ThrottlesUpdatesTo250MsAndEndsWithTheFullTotal) {
    LogCapture log;
    // Reporter and sink share this clock, so the recorded times are the ones the throttle itself
    // worked with.
    auto clock = std::make_shared<FakeClock>(TimePoint{});
    auto sink = std::make_shared<TimedSink>(clock);
    Reporter r("model.safetensors", "embedder", sink, clock);
    // Divides evenly into 400 pieces of 262144 bytes, so the updates add up to exactly the total.
    const uint64_t total = 104857600;
    r.init(total, "model.safetensors");
    // 100 MiB arriving in 400 pieces, one every 10 ms.
    for (int i = 0; i < 400; ++i) {
        clock->advance(10ms);
        r.update(total / 400);
    }
    r.finish();

    ASSERT_GE(sink->events.size(), 3u);
    EXPECT_EQ(sink->events.front().payload.dump(),
              R"({"key":"embedder","filename":"model.safetensors","downloaded":0,)"
              R"("total":104857600,"done":false})");
    // The first event has no predecessor, and the last is left out because finish is not
    // throttled: it is sent at 4000 ms, the same reading as the last update.
    for (size_t i = 1; i + 1 < sink->events.size(); ++i) {
        EXPECT_GE(sink->events[i].at - sink->events[i - 1].at, 250ms) << i;
        EXPECT_FALSE(sink->events[i].payload["done"].get<bool>());
    }
    // 400 pieces at 10 ms take 4000 ms, which gives 16 throttled updates at 250, 500 and so on up
    // to 4000 ms. The events from init and finish bring the count to 18.
    EXPECT_EQ(sink->events.size(), 2u + 4000 / 250);
    const Json& last = sink->events.back().payload;
    EXPECT_TRUE(last["done"].get<bool>());
    EXPECT_EQ(last["downloaded"].get<uint64_t>(), total);
    EXPECT_EQ(log.count("[hf] downloading model.safetensors for embedder (100.0 MB)"), 1u);
    EXPECT_EQ(log.count("[hf] finished model.safetensors for embedder"), 1u);
}

TEST(Reporter, FinalEventNeverShowsLessThanTheTotalAndCountsSaturate) {
    auto clock = std::make_shared<FakeClock>(TimePoint{});
    auto sink = std::make_shared<TimedSink>(clock);
    Reporter r("f", "clip", sink, clock);
    r.init(1000, "weights.bin");  // the announced name replaces the one passed in
    r.update(10);
    r.finish();
    // Only 10 of the 1000 bytes were reported, yet the closing event shows the full total, so a
    // progress bar ends full.
    EXPECT_EQ(sink->events.back().payload["downloaded"].get<uint64_t>(), 1000u);
    EXPECT_EQ(sink->events.back().payload["filename"], "weights.bin");
    EXPECT_EQ(r.downloaded(), 10u);  // finish does not change the count

    // The count stands at 10, so a plain 64-bit addition would wrap round to 9; it has to stop at
    // the maximum.
    r.update(UINT64_MAX);
    EXPECT_EQ(r.downloaded(), UINT64_MAX);
}

class FetchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fixed seed gives the same bytes on each run. 1 MiB in pieces of 64 KiB makes 16
        // pieces, and at 40 ms each the transfer lasts about 640 ms, long enough for the 250 ms
        // throttle to matter.
        std::mt19937 rng(7);
        weights.resize(1 << 20);
        for (auto& c : weights) c = static_cast<char>(rng());
        server.add_file("org/embed", "model.safetensors", weights, true);
        FakeHubServer::Transfer slow;
        slow.chunk_bytes = 64 * 1024;
        slow.chunk_delay = 40ms;
        server.set_transfer(slow);
    }
    HubApi api_for_test() { return HubApi({server.endpoint(), std::nullopt, {}}); }

    TempDir dir;
    FakeHubServer server;
    std::string weights;
    RepoRef repo{"org/embed", RepoType::Model, "main"};
};

TEST_F(FetchTest, DownloadSendsProgressThenASecondFetchComesFromTheCacheSilently) {
    HubApi api = api_for_test();
    ASSERT_TRUE(api.client(dir.path() / "models").ok());
    auto sink = std::make_shared<RecordingEventSink>();
    auto path = fetch_with(api, sink, system_clock(), repo, "model.safetensors", kKeyEmbedder);
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(testing::read_file(*path), weights);

    auto events = sink->named("model-download-progress");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().payload["downloaded"], 0);
    EXPECT_EQ(events.front().payload["total"], weights.size());
    EXPECT_EQ(events.back().payload["done"], true);
    EXPECT_EQ(events.back().payload["downloaded"], weights.size());
    // 16 pieces 40 ms apart: the throttle lets through far fewer events than pieces.
    EXPECT_LT(events.size(), 10u);

    // Both records are emptied so that the checks below see the second fetch alone.
    sink->clear();
    server.clear_requests();
    auto again = fetch_with(api, sink, system_clock(), repo, "model.safetensors", kKeyEmbedder);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *path);
    EXPECT_TRUE(sink->events().empty());
    // A cached file is returned without asking the server even whether it has changed.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(FetchTest, WithoutAnApplicationSinkDownloadsStillCompleteAndLog) {
    LogCapture log;
    HubApi api = api_for_test();
    ASSERT_TRUE(api.client(dir.path() / "models").ok());
    auto path = fetch_with(api, nullptr, system_clock(), repo, "model.safetensors", kKeyClip);
    ASSERT_TRUE(path.ok()) << path.error().message();
    // The log lines do not depend on the sink: with none given the progress events are dropped,
    // but the start and the end are still logged. 1048576 bytes are shown as 1.0 MB.
    EXPECT_EQ(log.count("[hf] downloading model.safetensors for clip (1.0 MB)"), 1u);
    EXPECT_EQ(log.count("[hf] finished model.safetensors for clip"), 1u);
}

TEST_F(FetchTest, TheFirstClientAndCacheFolderWinAndACompleteCacheWorksOffline) {
    HubApi api = api_for_test();
    auto first = api.client(dir.path() / "first");
    auto second = api.client(dir.path() / "second");
    ASSERT_TRUE(first.ok() && second.ok());
    // The second call gets the existing client back and its folder is ignored, so the cache root
    // cannot move once a client exists.
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(second.value()->cache().root(), dir.path() / "first");
    EXPECT_EQ(api.recorded_cache_dir().value_or(""), dir.path() / "first");
    ASSERT_TRUE(
        fetch_with(api, nullptr, system_clock(), repo, "model.safetensors", kKeyEmbedder).ok());

    // A fresh cell over the same folder, with the mirror unreachable: the recorded folder
    // answers without any request.
    HubApi offline({"http://127.0.0.1:9", std::nullopt, {}});
    ASSERT_TRUE(offline.client(dir.path() / "first").ok());
    auto sink = std::make_shared<RecordingEventSink>();
    auto path = fetch_with(offline, sink, system_clock(), repo, "model.safetensors", kKeyEmbedder);
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(testing::read_file(*path), weights);
    EXPECT_TRUE(sink->events().empty());
    // A file that is not cached fails with the transfer's error instead.
    EXPECT_FALSE(
        fetch_with(offline, sink, system_clock(), repo, "other.safetensors", kKeyEmbedder).ok());
}

TEST_F(FetchTest, AStopOnTheModelSourceEndsAStalledTransferAtOnce) {
    FakeHubServer::Transfer stall;
    // The transfer stops after 524288 of 1048576 bytes, so the fetch can neither complete nor fail
    // by itself within the test's time bound.
    stall.stall_at = weights.size() / 2;
    server.set_transfer(stall);
    HubApi api = api_for_test();  // a transfer idle for 60 s would fail only then
    ASSERT_TRUE(api.client(dir.path() / "models").ok());
    std::stop_source stop;
    const ModelSource source{&api, nullptr, system_clock(), stop.get_token()};
    // Declared after stop, which it uses by reference: the jthread is joined in its destructor
    // before stop is destroyed, even when the test ends early.
    std::jthread quitter([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto path = source.fetch(repo, "model.safetensors", kKeyEmbedder);
    EXPECT_FALSE(path.ok());
    // The bound lies far above the 300 ms delay and far below the 60 s idle limit, so passing it
    // shows that the stop ended the transfer and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Lifted before the fixture destroys the server, so that teardown does not begin with a
    // response still held at the halfway point.
    server.release_stall();
}

}  // namespace
}  // namespace vantorel::ml::model_download
