/*
 * Checks two small shared pieces of the indexer. Copies of a ModelSlots see one another's changes
 * in both directions, so a holder made early still finds a model that is set later. The relay made
 * by progress_relay sends each record to the sink and also keeps it in LatestProgress, changing
 * the stage of some records once the control's state is stopped.
 */
#include <gtest/gtest.h>

#include <vector>

#include "fakes/fake_models.h"
#include "indexer/model_slots.h"
#include "indexer/progress_relay.h"

namespace vantorel::indexer {
namespace {

TEST(ModelSlots, CopiesShareTheSlots) {
    ModelSlots slots;
    ModelSlots early_copy = slots;
    EXPECT_EQ(slots.embedder(), nullptr);
    EXPECT_EQ(slots.clip_embedder(), nullptr);
    EXPECT_EQ(slots.image_captioner(), nullptr);

    auto embedder = std::make_shared<testing::FakeTextEmbedder>(3);
    slots.set_embedder(embedder);
    // The copy was taken while the slots were empty, so a model found through it proves that the
    // slots themselves are shared, not their contents at the time of copying.
    auto got = early_copy.embedder();
    ASSERT_NE(got, nullptr);
    const std::vector<std::string> texts = {"ab", "c"};
    auto vectors = got->embed_texts(texts);
    ASSERT_TRUE(vectors.ok());
    EXPECT_EQ(vectors->size(), 2u);
    EXPECT_EQ(embedder->behaviour.calls.load(), 1);
    // The other slots stay empty; emptying one slot leaves the model alive for its holders.
    EXPECT_EQ(early_copy.clip_embedder(), nullptr);
    early_copy.set_embedder(nullptr);
    EXPECT_EQ(slots.embedder(), nullptr);
    EXPECT_EQ(got->dimension(), 3u);
}

// Records every event it is given; may be told to throw.
class RecordingSink final : public EventSink {
  public:
    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>&) override {
        if (fail) throw std::runtime_error("window gone");
        events.emplace_back(event, payload);
    }
    bool fail = false;
    std::vector<std::pair<std::string, Json>> events;
};

TEST(ProgressRelay, RewritesActiveStagesWhileAStopIsPending) {
    IndexingControl control;
    LatestProgress latest;
    auto sink = std::make_shared<RecordingSink>();
    const ProgressCallback relay = progress_relay(control, latest, sink);

    IndexingProgress p;
    p.stage = indexer::ProgressStage::Extracting;
    p.pause_reason = "reason";
    // The control has not been stopped yet, so the stage passes through as it is.
    relay(p);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].first, "indexing-progress");
    EXPECT_EQ(sink->events[0].second["stage"], "extracting");

    control.state->store(kIndexingStopped);
    struct Case {
        const char* stage;
        const char* shown;
    };
    // With the stop pending, extracting, discovering and idle are shown as stopping, while paused,
    // stopped and complete keep their own names. A rewritten record also loses its pause reason:
    // extracting gives a null pause_reason, but paused still carries "reason".
    for (const Case& c :
         {Case{"extracting", "stopping"}, Case{"discovering", "stopping"}, Case{"idle", "stopping"},
          Case{"paused", "paused"}, Case{"stopped", "stopped"}, Case{"complete", "complete"}}) {
        p.stage = progress_stage_from_name(c.stage).value();
        relay(p);
        EXPECT_EQ(sink->events.back().second["stage"], c.shown) << c.stage;
        EXPECT_EQ(progress_stage_name(latest.get()->stage), c.shown);
        const bool rewritten = std::string(c.stage) != c.shown;
        EXPECT_EQ(sink->events.back().second["pause_reason"].is_null(), rewritten) << c.stage;
    }

    // A failed emission is ignored; the latest record is still kept.
    sink->fail = true;
    // The sink throws before it records anything, so only the kept record can show the 42. The
    // throw must not leave the relay either, or the test would end here.
    p.stage = indexer::ProgressStage::Complete;
    p.files_processed = 42;
    relay(p);
    EXPECT_EQ(latest.get()->files_processed, 42u);
}

}  // namespace
}  // namespace vantorel::indexer
