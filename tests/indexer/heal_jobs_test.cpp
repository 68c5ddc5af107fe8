/*
 * Checks the background jobs that fill in missing text vectors, image vectors and captions, and
 * those that re-index or re-extract stale files. The Heal fixture hands the jobs a fake clock, a
 * sleeper that records pauses instead of waiting, and a log kept in memory; tests then compare a
 * job's summary, log lines and pauses with what the stores hold in memory and on disk. The
 * embedder stubs run a hook in the middle of a batch, which is where a test cancels, fails,
 * switches models or starts a second job. The jobs share the cancel flag and the activity flags of
 * heal_, so a cancel raised by one call still holds for the next until the test lowers it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/settings_keys.h"
#include "indexer/caption_backfill.h"
#include "indexer/heal_jobs.h"
#include "indexer/image_vector_heal.h"
#include "indexer/index_fixture.h"
#include "indexer/index_rows.h"
#include "indexer/indexer_activity.h"
#include "indexer/stale_index_heals.h"
#include "indexer/text_vector_heal.h"
#include "indexer/text_vector_identity.h"

namespace vantorel::indexer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::must;

// A text embedder that runs `hook` (with the call's number, from 1) before answering.
class HookTextEmbedder final : public TextEmbedder {
  public:
    // An error returned here becomes the result of the whole batch, and the inner embedder is not
    // asked. Left empty, every call is answered.
    std::function<Status(int)> hook;
    // Mutable and atomic because embed_texts is const and jobs may call it from tasks.
    mutable std::atomic<int> calls{0};
    Result<std::vector<std::vector<float>>> embed_texts(
        std::span<const std::string> texts) const override {
        // Counted before the hook runs, so a call that fails or is cancelled still adds to calls.
        const int n = ++calls;
        if (hook)
            if (Status st = hook(n); !st) return std::move(st).error();
        return inner.embed_texts(texts);
    }
    size_t dimension() const override { return 4; }
    testing::FakeTextEmbedder inner;
};

// A model whose every vector is `value` in each of 4 places, with an identity: two of them
// make vectors of one width that only their values tell apart.
class ConstantTextEmbedder final : public TextEmbedder {
  public:
    ConstantTextEmbedder(float value, std::string identity)
        : value_(value), identity_(std::move(identity)) {}
    Result<std::vector<std::vector<float>>> embed_texts(
        std::span<const std::string> texts) const override {
        // One vector for each text, as the inner embedder would give, but blind to what the text
        // says.
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>(4, value_));
    }
    size_t dimension() const override { return 4; }
    std::string identity() const override { return identity_; }

  private:
    float value_;
    std::string identity_;
};

// The image counterpart of HookTextEmbedder: the hook sees the call's number, from 1, and its
// error fails that image. The vector is made from the length of the path and a constant 1, so the
// image's bytes are never read and files holding just "x" will do.
class HookImageEmbedder final : public ImageEmbedder {
  public:
    std::function<Status(int)> hook;
    mutable std::atomic<int> calls{0};
    Result<std::vector<float>> embed_image(const fs::path& image) const override {
        const int n = ++calls;
        if (hook)
            if (Status st = hook(n); !st) return std::move(st).error();
        return std::vector<float>{static_cast<float>(image.string().size()), 1.0f};
    }
};

// Wires a HealHost to fakes, so that a heal can be called directly and then judged by what it
// logged, how it paused and what it stored. The helpers that read lines_ and pauses_ take mutex_,
// because jobs started as tasks may write to them at the same time.
class Heal : public testing::IndexFixture {
  protected:
    Heal() {
        heal_.runtime = &runtime_;
        heal_.key = testing::test_key();
        heal_.clock = clock_;
        // Read through a callback, so a test can set factor_ after construction and the next job
        // still sees it.
        heal_.yield_factor = [this] { return factor_.load(); };
        // Records the pause and returns at once. on_sleep_ runs after the push and with mutex_
        // held: it can read pauses_ directly and finds the current pause counted, but it must not
        // call count(), has() or pauses(), which would lock the same non-recursive mutex again.
        heal_.sleeper = [this](std::chrono::nanoseconds d) {
            std::lock_guard lock(mutex_);
            pauses_.push_back(d);
            if (on_sleep_) on_sleep_(d);
        };
        heal_.log = [this](LogLevel, const std::string& m) {
            std::lock_guard lock(mutex_);
            lines_.push_back(m);
        };
        heal_.reindex = host_;
        heal_.refresh_search_cache = [this] { ++refreshes_; };
    }
    // Counts the lines that contain the needle, not its occurrences: a line that holds it twice
    // adds 1.
    size_t count(const std::string& needle) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const std::string& l : lines_) n += l.find(needle) != std::string::npos;
        return n;
    }
    // Unlike count(), this needs the whole line to match, so it also pins the numbers and the
    // punctuation of a message.
    bool has(const std::string& line) {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // Returns a copy made under the lock, so the caller can walk it while a job goes on adding
    // pauses.
    std::vector<std::chrono::nanoseconds> pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

    // One file row with `n` chunks (no file on disk); returns its id.
    int64_t add_chunks(const std::string& name, int n) {
        FileRecord f;
        f.path = at(name);
        f.filename = name;
        f.indexed_at = f.modified_at = "2024-01-01T00:00:00Z";
        f.chunk_count = n;
        std::vector<ChunkRecord> rows(n);
        for (int i = 0; i < n; ++i) {
            rows[i].chunk_index = i;
            rows[i].text = "chunk " + std::to_string(i);
            rows[i].created_at = f.indexed_at;
        }
        // The rows go in without vectors, which is what makes their chunks work for the text heal.
        return must(db_.insert_file_with_chunks(f, rows));
    }
    // A bare row for `name` under the folder (the file itself is the test's business).
    int64_t add_row(const std::string& name, std::optional<std::string> metadata = {}) {
        FileRecord f;
        f.path = at(name);
        f.filename = name;
        // The extension keeps the case of the name, so img0.JPG gives a row with an upper-case
        // extension and tests that the jobs' match ignores case.
        f.extension = extension_as_written(name);
        f.metadata_json = std::move(metadata);
        return must(db_.insert_file(f));
    }
    // Loads the file on disk again instead of looking at the store in memory, so it tells vectors
    // that were saved from those that were only added.
    size_t saved_entries(const ml::SharedVectorStore& store) {
        return must(ml::VectorStore::load(store.path(), testing::test_key())).entries.size();
    }
    TextHealSummary text_heal(const std::shared_ptr<const TextEmbedder>& e, HealTrigger t) {
        return heal_missing_embeddings_triggered(db_, text_store_, e, t, heal_);
    }

    std::shared_ptr<FakeClock> clock_ =
        std::make_shared<FakeClock>(parse_rfc3339("2024-03-01T10:00:00Z").value());
    std::atomic<float> factor_{0.0f};
    std::atomic<int> refreshes_{0};
    // Must stay declared before cancel_ and activity_: members are initialised in order of
    // declaration, and both references bind to objects that heal_ points to.
    HealHost heal_;
    // The jobs' cancel request and the flags they share, fresh for each test.
    std::atomic<bool>& cancel_ = *heal_.control.backfill_cancel;
    IndexerActivity& activity_ = *heal_.activity;
    std::mutex mutex_;
    std::vector<std::string> lines_;                          // guarded by mutex_
    std::vector<std::chrono::nanoseconds> pauses_;            // guarded by mutex_
    std::function<void(std::chrono::nanoseconds)> on_sleep_;  // set before a job starts
};

TEST(HealFramework, SaveClockActiveTestAndPauses) {
    HealSaveClock saves;
    const auto t0 = std::chrono::steady_clock::time_point(1000s);
    // With no save on record the clock is due at once, and that true answer itself starts the
    // period: no stamp() comes between, yet 299 s later it is not due and 300 s later it is.
    EXPECT_TRUE(saves.due(t0));
    EXPECT_FALSE(saves.due(t0 + 299s));
    EXPECT_TRUE(saves.due(t0 + 300s));
    saves.stamp(t0 + 400s);
    EXPECT_FALSE(saves.due(t0 + 400s));

    IndexerActivity activity;
    activity.backfill_heartbeat_ms = 1000;
    // A fresh heartbeat alone does not count as activity; some heal must also hold its in-flight
    // flag.
    EXPECT_FALSE(activity.semantic_backfill_active(1000));
    {
        InFlightGuard flight(activity.text_heal_in_flight);
        ASSERT_TRUE(flight.owns());
        // The second guard finds the flag taken and owns nothing, so its destruction must leave
        // the flag set. The next check would fail if it cleared a flag it does not own.
        EXPECT_FALSE(InFlightGuard(activity.text_heal_in_flight).owns());
        // The heartbeat is from 1000 ms, so its age here is 119,999 ms, the last value that counts
        // as active; at 120,000 ms a job that still holds the flag is taken as inactive.
        EXPECT_TRUE(activity.semantic_backfill_active(1000 + 119'999));
        EXPECT_FALSE(activity.semantic_backfill_active(1000 + 120'000));
    }
    EXPECT_FALSE(activity.text_heal_in_flight.load());

    // A start that came while a job held the flag is taken up when that job ends; without one
    // the job ends and frees the flag.
    {
        std::atomic<bool> rerun{false};
        InFlightGuard flight(activity.text_heal_in_flight);
        // Stands for a start that fails to get the flag and leaves a request behind: owns() is
        // false, so rerun becomes true.
        rerun.store(!InFlightGuard(activity.text_heal_in_flight).owns());
        EXPECT_TRUE(flight.release_or_rerun(rerun));
        // While a re-run is owed the flag stays held without a gap, so no other start can slip in
        // between the two passes.
        EXPECT_TRUE(activity.text_heal_in_flight.load());
        rerun.store(false);
        EXPECT_FALSE(flight.release_or_rerun(rerun));
        EXPECT_FALSE(activity.text_heal_in_flight.load());
    }
    EXPECT_FALSE(activity.text_heal_in_flight.load());

    struct Case {
        float factor;
        std::chrono::nanoseconds embed, reindex, extraction;
    };
    // The rows fit these sums: embed is 25 ms plus factor times the 200 ms of work, re-index is
    // the product alone, and the product stops at 5 s. Factor 0.25 gives 25 + 50 = 75 ms, and
    // factor 40 gives 8 s, cut to 5 s, so 5025 ms. The extraction pause does not depend on the
    // work: 60 ms times (1 + factor), at most 2 s, so 0.25 gives 75 ms and 40 gives 2460 ms, cut
    // to 2000 ms.
    const std::vector<Case> cases = {
        {0.0f, 25ms, 0ms, 60ms},
        {0.25f, 75ms, 50ms, 75ms},
        {1.0f, 225ms, 200ms, 120ms},
        {40.0f, 5025ms, 5000ms, 2000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        EXPECT_EQ(embed_pause(200ms, c.factor), c.embed);
        EXPECT_EQ(reindex_pause(200ms, c.factor), c.reindex);
        EXPECT_EQ(extraction_heal_pause(c.factor), c.extraction);
    }
}

TEST_F(Heal, TextHealEmbedsFiveThousandChunksInEightyBatches) {
    must(db_.set_setting(settings::kSetupCompleted, "1"));
    add_chunks("many.txt", 5000);
    auto embedder = std::make_shared<HookTextEmbedder>();
    const TextHealSummary s = text_heal(embedder, HealTrigger::EndOfRun);
    // Packed full, 5000 chunks would need 79 batches of 64 (78 full ones and 8 chunks over).
    // Eighty batches have 120 places to spare, more than one batch can leave free, so at least two
    // go out partly filled.
    EXPECT_EQ(s.batches, 80u);
    EXPECT_EQ(s.embedded, 5000u);
    EXPECT_EQ(s.passes, 1u);
    EXPECT_TRUE(has("[heal] text embedding backfill running (trigger=end-of-run, batch=64)"));
    EXPECT_EQ(count("chunks re-embedded so far"), 1u);
    EXPECT_TRUE(
        has("[heal] pass complete - 5000 chunks re-embedded (5000 scanned, "
            "trigger=end-of-run, cancelled=false, errored=false)"));
    EXPECT_EQ(saved_entries(text_store_), 5000u);
    expect_text_store_consistent();
    // Each batch is followed by a pause, the last one included. With factor_ at 0 only the fixed
    // 25 ms of embed_pause is left.
    EXPECT_EQ(pauses().size(), 80u);
    for (auto p : pauses()) EXPECT_EQ(p, 25ms);
    EXPECT_FALSE(activity_.understand_active.load());
    EXPECT_FALSE(activity_.text_heal_in_flight.load());
}

TEST_F(Heal, TextHealWithNothingMissing) {
    must(db_.set_setting(settings::kSetupCompleted, "true"));
    auto embedder = std::make_shared<HookTextEmbedder>();
    text_heal(embedder, HealTrigger::Boot);
    EXPECT_TRUE(has("[heal] text embedding backfill running (trigger=boot, batch=16)"));
    EXPECT_TRUE(has("[heal] nothing to re-embed (0 chunks checked, trigger=boot)"));
    const int64_t id = add_chunks("held.txt", 3);
    // The entries are put in by hand, with vectors of one value and without touching the store's
    // dimension. A chunk counts as held because an entry carries its id, so all 3 are checked and
    // none is embedded.
    for (const ChunkRecord& c : chunks(id)) text_store_.lock()->entries.push_back({c.id, id, {1}});
    text_heal(embedder, HealTrigger::Boot);
    EXPECT_TRUE(has("[heal] nothing to re-embed (3 chunks checked, trigger=boot)"));
    EXPECT_EQ(embedder->calls, 0);
    // A pass that embeds nothing writes no file either.
    EXPECT_FALSE(fs::exists(text_store_.path()));

    // The setting is looked up at each start, so switching it off between two calls on the same
    // fixture is enough to stop the second.
    must(db_.set_setting(settings::kSemanticIndexingEnabled, "false"));
    EXPECT_FALSE(text_heal(embedder, HealTrigger::Boot).ran);
    EXPECT_TRUE(has("[heal] semantic indexing is off - skipping the embedding backfill"));
}

TEST_F(Heal, TextHealCancelDuringABatchDropsItAndItsRerun) {
    add_chunks("a.txt", 40);
    auto embedder = std::make_shared<HookTextEmbedder>();
    embedder->hook = [this](int) {
        // The cancel comes while the batch is being embedded. The embedder still answers, so the
        // job has good vectors in hand and must drop them. The re-run request set beside it must
        // not win over the cancel, hence one pass and not two.
        cancel_ = true;
        activity_.text_heal_rerun = true;
        return Status();
    };
    const TextHealSummary s = text_heal(embedder, HealTrigger::EndOfRun);
    EXPECT_TRUE(s.cancelled);
    EXPECT_EQ(s.passes, 1u);
    EXPECT_TRUE(text_store_.lock()->entries.empty());
    EXPECT_FALSE(fs::exists(text_store_.path()));
    EXPECT_EQ(count("cancelled=true"), 1u);

    // Cancelled before it starts: the next start ends at its first pass.
    embedder->hook = nullptr;
    // cancel_ is still raised from above, and the job does not lower it by itself. The call count
    // stays at the 1 of the first job, so nothing was embedded.
    EXPECT_EQ(text_heal(embedder, HealTrigger::Boot).passes, 0u);
    EXPECT_EQ(embedder->calls, 1);
}

TEST_F(Heal, TwoStartsDuringAPassGiveExactlyOneMorePass) {
    add_chunks("a.txt", 20);
    auto embedder = std::make_shared<HookTextEmbedder>();
    embedder->hook = [&](int n) {
        if (n == 1) {
            // Started from inside the first batch, while the outer job holds the in-flight flag:
            // both starts return without running and only leave a re-run request. The request is a
            // flag and not a counter, so two of them add one pass.
            EXPECT_FALSE(text_heal(embedder, HealTrigger::MidRun).ran);
            EXPECT_FALSE(text_heal(embedder, HealTrigger::EndOfRun).ran);
        }
        return Status();
    };
    const TextHealSummary s = text_heal(embedder, HealTrigger::Boot);
    EXPECT_EQ(s.passes, 2u);
    EXPECT_EQ(count("queued a re-run"), 2u);
    // The extra pass runs as part of the first job and logs that job's trigger, boot, not the
    // mid-run or end-of-run of the starts that asked for it.
    EXPECT_TRUE(has("[heal] nothing to re-embed (20 chunks checked, trigger=boot)"));
    expect_text_store_consistent();
}

// The model commands switch models while a heal of the old model embeds: they empty the store
// and start a heal of the new one. The old model's batch in hand and its later batches must
// not reach the store, and the new model's pass runs in the same job.
TEST_F(Heal, AModelSwitchDuringAPassLeavesOnlyTheNewModelsVectors) {
    add_chunks("a.txt", 40);
    // Records the old model as the maker of the stored vectors, so that reconcile_text_vectors
    // finds another identity in the new model and empties the store.
    must(db_.set_setting(kTextVectorsEmbedderSetting, "default:old@4"));
    auto old_model = std::make_shared<HookTextEmbedder>();
    auto new_model = std::make_shared<ConstantTextEmbedder>(0.5f, "custom:/models/new");
    old_model->hook = [&](int n) {
        // Boot batches hold 16 chunks. At the second call 16 of the 40 are stored, 16 are in hand
        // and 8 are still to come: the stored ones are emptied, those in hand dropped and the last
        // 8 never given to the old model.
        if (n == 2) {
            EXPECT_EQ(
                must(reconcile_text_vectors(db_, text_store_, testing::test_key(), *new_model)),
                StoredVectors::Emptied);
            // Does not run, since the old model's job holds the flag. The re-run it asks for must
            // use the embedder of this start, not the one the job began with.
            EXPECT_FALSE(text_heal(new_model, HealTrigger::ModelChange).ran);
        }
        return Status();
    };
    const TextHealSummary s = text_heal(old_model, HealTrigger::Boot);
    EXPECT_EQ(s.passes, 2u);
    EXPECT_EQ(old_model->calls, 2);  // no batch of the old model after the switch
    EXPECT_EQ(count("the text model changed during the pass after 16 chunks"), 1u);
    {
        auto store = text_store_.lock();
        ASSERT_EQ(store->entries.size(), 40u);
        // Both models give vectors 4 wide, so a check of the width would miss a leftover. The
        // value 0.5 in each place shows that the new model made them.
        for (const ml::VectorEntry& e : store->entries)
            EXPECT_EQ(e.vector, std::vector<float>(4, 0.5f)) << e.chunk_id;
    }
    expect_text_store_consistent();
    EXPECT_EQ(saved_entries(text_store_), 40u);
}

TEST_F(Heal, TextHealFailureAfter128ChunksSavesThem) {
    must(db_.set_setting(settings::kSetupCompleted, "1"));
    add_chunks("a.txt", 300);
    auto embedder = std::make_shared<HookTextEmbedder>();
    // Batches hold 64 chunks here, so two succeed, 2 * 64 = 128, and the third fails. What was
    // embedded before the error must be saved, and the next trigger goes on with the other 172.
    embedder->hook = [](int n) { return n == 3 ? Status(make_error("model gone")) : Status(); };
    const TextHealSummary s = text_heal(embedder, HealTrigger::MidRun);
    EXPECT_TRUE(s.errored);
    EXPECT_TRUE(
        has("[heal] embed batch failed after 128 chunks: model gone - aborting (next "
            "trigger retries)"));
    EXPECT_EQ(saved_entries(text_store_), 128u);
}

// A mid-run pass between two periodic saves leaves its save to a later pass; here the later
// pass finds nothing to embed. The job still saves every vector before it ends.
TEST_F(Heal, AMidRunPassBetweenSavesHasItsVectorsOnDiskWhenTheJobEnds) {
    add_chunks("a.txt", 30);
    // Without this stamp the save clock would have no save on record and be due at once, and the
    // pass would write its vectors itself, hiding the case under test.
    activity_.heal_last_save.stamp(clock_->monotonic());  // a save was just written
    auto embedder = std::make_shared<HookTextEmbedder>();
    embedder->hook = [&](int n) {
        if (n == 1) {
            // Queues the second pass. It finds all 30 chunks held in memory, so having nothing to
            // embed must not be taken for having nothing to save.
            EXPECT_FALSE(text_heal(embedder, HealTrigger::EndOfRun).ran);
        }
        return Status();
    };
    const TextHealSummary s = text_heal(embedder, HealTrigger::MidRun);
    EXPECT_EQ(s.passes, 2u);
    EXPECT_EQ(s.embedded, 30u);
    EXPECT_TRUE(has("[heal] nothing to re-embed (30 chunks checked, trigger=mid-run)"));
    EXPECT_EQ(saved_entries(text_store_), 30u);
}

TEST_F(Heal, StoredVectorsOfAnotherWidthThanTheModelsAreEmbeddedAgain) {
    const int64_t id = add_chunks("a.txt", 5);
    for (const ChunkRecord& c : chunks(id))
        text_store_.lock()->entries.push_back({c.id, id, std::vector<float>(384, 0.5f)});
    // The store's recorded width has to go with the vectors. Every chunk already has an entry, so
    // a look at the ids alone would find nothing missing; it is 384 against the model's 32 that
    // makes the heal embed all 5 again.
    text_store_.lock()->dimension = 384;
    auto narrow = std::make_shared<testing::FakeTextEmbedder>(32);
    const TextHealSummary s = text_heal(narrow, HealTrigger::Boot);
    EXPECT_EQ(s.embedded, 5u);
    EXPECT_TRUE(has("[heal] the stored vectors are 384 wide and the model gives 32: re-embedding"));
    {
        auto store = text_store_.lock();
        EXPECT_EQ(store->dimension, 32u);
        ASSERT_EQ(store->entries.size(), 5u);
        for (const ml::VectorEntry& e : store->entries) EXPECT_EQ(e.vector.size(), 32u);
    }
    expect_text_store_consistent();
    EXPECT_EQ(must(ml::VectorStore::load(text_store_.path(), testing::test_key())).dimension, 32u);
    // The next pass finds the store of the model's width and nothing to do.
    text_heal(narrow, HealTrigger::Boot);
    EXPECT_TRUE(has("[heal] nothing to re-embed (5 chunks checked, trigger=boot)"));
}

// A writer of another width (a second model) meets the store the heal filled: its batch is
// refused whole and the store keeps one width.
TEST_F(Heal, AReindexOfAnotherWidthStoresNoVector) {
    const std::string a = write("a.txt", "first file words");
    must(reindex(a, embedder_.get()));
    ASSERT_EQ(text_store_.lock()->dimension, 4u);
    const size_t before = text_store_.lock()->entries.size();
    // Keeps the checks below from passing on an empty store.
    ASSERT_GT(before, 0u);
    testing::FakeTextEmbedder wide(8);
    // The re-index itself must succeed: the refused vectors are not an error for the file, which
    // is indexed without them.
    must(reindex(write("b.txt", "second file words"), &wide));
    EXPECT_EQ(text_store_.lock()->entries.size(), before);
    for (const ml::VectorEntry& e : text_store_.lock()->entries) EXPECT_EQ(e.vector.size(), 4u);
}

TEST_F(Heal, ReindexDuringAPassLeavesNoSecondVector) {
    must(reindex(write("a.txt", "first file words"), nullptr));
    const std::string b = write("b.txt", "second file words");
    auto embedder = std::make_shared<HookTextEmbedder>();
    embedder->hook = [&](int n) {
        // The second file's new chunks get their vectors from the re-index during the pass.
        if (n == 1) {
            // Uses the fixture's embedder_ and not the hooked one, so the hook is not entered
            // again. The re-index replaces the chunks of b.txt and stores their vectors while the
            // heal still has its batch in hand. Vectors for chunks that are gone must then be
            // dropped, and the new chunks must not get a second one.
            EXPECT_TRUE(reindex(b, embedder_.get()).ok());
        }
        return Status();
    };
    text_heal(embedder, HealTrigger::Boot);
    expect_text_store_consistent();
    EXPECT_EQ(text_store_.lock()->entries.size(),
              static_cast<size_t>(must(db_.query_int("SELECT COUNT(*) FROM chunks"))));
}

TEST_F(Heal, ClipBackfillListSaveCadenceFailuresAndCancel) {
    for (int i = 0; i < 300; ++i) {
        const std::string name = "img" + std::to_string(i) + (i == 0 ? ".JPG" : ".jpg");
        write(name, "x");
        add_row(name);
    }
    add_row("photo.heic");
    const int64_t held = add_row("held.png");
    image_store_.lock()->entries.push_back({0, held, {1, 1}});
    auto clip = std::make_shared<HookImageEmbedder>();
    clip->hook = [&](int n) {
        // One second for each image makes the 300 images span 300 s of the fake clock, the length
        // of one save period, and one periodic save is expected.
        clock_->advance(1s);
        return n == 5 ? Status(make_error("bad image")) : Status();
    };
    const ClipBackfillSummary s = backfill_missing_clip_vectors(db_, image_store_, clip, heal_);
    EXPECT_EQ(s.listed, 300u);  // img0.JPG counts, photo.heic and held.png do not
    EXPECT_EQ(s.handled, 300u);
    EXPECT_EQ(s.embedded, 299u);
    EXPECT_EQ(s.periodic_saves, 1u);
    // Names are numbered from 0 and calls from 1, so the fifth call is img4.jpg, with 4 images
    // handled before it.
    EXPECT_EQ(count("CLIP embed failed for " + at("img4.jpg") + " (4/300): bad image"), 1u);
    EXPECT_EQ(pauses().size(), 300u);  // the failure pauses too
    // The 299 embedded now and the one that held.png had from the start.
    EXPECT_EQ(saved_entries(image_store_), 300u);
    EXPECT_TRUE(has("[clip-heal] pass complete \xE2\x80\x94 300/300 image(s) processed"));

    // A second back-fill finds the failed one only; a cancel there saves nothing more.
    fs::remove(image_store_.path());
    clip->hook = [this](int) {
        cancel_ = true;
        return Status();
    };
    const ClipBackfillSummary cancelled =
        backfill_missing_clip_vectors(db_, image_store_, clip, heal_);
    // The failure left img4.jpg without an entry, and a missing entry is all that puts an image on
    // the list, so it is tried again.
    EXPECT_EQ(cancelled.listed, 1u);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_TRUE(has("[clip-heal] pass complete \xE2\x80\x94 0/1 image(s) processed"));
    // The file was removed before this back-fill, so its absence shows that the cancelled pass
    // saved nothing.
    EXPECT_FALSE(fs::exists(image_store_.path()));
}

TEST_F(Heal, ClipHealStopsAtTheControlAndResumes) {
    for (int i = 0; i < 50; ++i) {
        write("p" + std::to_string(i) + ".png", "x");
        add_row("p" + std::to_string(i) + ".png");
    }
    // On disk but without a row until later, so the first heal lists the 50 PNG files only.
    write("late.HEIC", "x");
    auto clip = std::make_shared<HookImageEmbedder>();
    ClipHealState state{db_,
                        text_store_,
                        image_store_,
                        ModelSlots(),
                        IndexingControl(),
                        [] { return true; },
                        [] { return uint64_t{16'000}; }};
    // The model slots are still empty. The heal skips instead of failing, and it does not refresh
    // the search cache, as the count of 2 further down shows.
    EXPECT_FALSE(heal_missing_clip_vectors(state, heal_).ran);
    EXPECT_TRUE(has("[clip-heal] embedder not ready \xE2\x80\x94 skipping"));
    state.model_slots.set_embedder(embedder_);
    state.model_slots.set_clip_embedder(clip);
    state.model_slots.set_image_captioner(captioner_);
    must(db_.set_setting(settings::kPerformanceProfile, "lite"));
    clip->hook = [&](int n) {
        // The stop is raised while the tenth image is embedded. That image is still finished and
        // stored, so the heal ends at 10 and not at 9, and it saves those 10 before it returns.
        if (n == 10) state.control.state->store(kIndexingStopped);
        return Status();
    };
    const ClipHealSummary stopped = heal_missing_clip_vectors(state, heal_);
    EXPECT_FALSE(stopped.caption_inline);
    EXPECT_EQ(captioner_->behaviour.calls, 0);
    EXPECT_TRUE(has("[clip-heal] stopped at 10/50 \xE2\x80\x94 resumes on next run"));
    EXPECT_TRUE(has("[clip-heal] finished \xE2\x80\x94 10/50 images re-enriched"));
    EXPECT_EQ(saved_entries(image_store_), 10u);

    // Resumed with captions allowed; 41 without a vector now, the HEIC one among them (its
    // re-index gives it no image vector). Saves every 64: none here.
    must(db_.set_setting(settings::kPerformanceProfile, "balanced"));
    add_row("late.HEIC");
    state.control.state->store(kIndexingRunning);
    clip->hook = nullptr;
    const ClipHealSummary resumed = heal_missing_clip_vectors(state, heal_);
    EXPECT_TRUE(resumed.caption_inline);
    EXPECT_EQ(resumed.listed, 41u);
    EXPECT_EQ(resumed.done, 41u);
    // One caption for each of the 40 PNG files left; the HEIC file is listed and counted as done
    // but gets no caption.
    EXPECT_EQ(captioner_->behaviour.calls, 40);
    EXPECT_EQ(count("images re-enriched"), 2u);  // the two "finished" lines only
    EXPECT_EQ(saved_entries(image_store_), 50u);
    // One refresh for the stopped heal and one for the resumed heal.
    EXPECT_EQ(refreshes_, 2);

    // 70 more: the image store is saved after every 64 images and at the end.
    for (int i = 0; i < 70; ++i) {
        write("q" + std::to_string(i) + ".gif", "x");
        add_row("q" + std::to_string(i) + ".gif");
    }
    const uint64_t writes = image_store_.save_figures().written;
    const ClipHealSummary more = heal_missing_clip_vectors(state, heal_);
    EXPECT_EQ(more.done, 71u);  // the HEIC file again, and the 70
    EXPECT_TRUE(has("[clip-heal] 64/71 images re-enriched"));
    // One save after image 64 and one at the end, after image 71.
    EXPECT_EQ(image_store_.save_figures().written, writes + 2);
    // The 50 from before and the 70 new ones. The HEIC file still has no vector, so each later
    // heal will list it again.
    EXPECT_EQ(saved_entries(image_store_), 120u);
}

TEST_F(Heal, CaptionBackfillCaptionsWaitsAndCancels) {
    ImageReindexDeps deps = image_deps(true, true);
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "c" + std::to_string(i) + ".jpg";
        paths.push_back(write(name, "x"));
        add_row(name, R"({"caption_pending":true})");
    }
    // A run is active: the job waits in polls; a cancel while it waits ends the pass.
    activity_.run_active = true;
    on_sleep_ = [&](std::chrono::nanoseconds d) {
        // Called with mutex_ held, so pauses_ is read directly. The pause is already in the list,
        // so a size of 2 means the second poll.
        if (d == heal_.periods.run_active_poll && pauses_.size() == 2) cancel_ = true;
    };
    const CaptionBackfillSummary cancelled =
        backfill_pending_captions(deps, db_, text_store_, embedder_, heal_);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_TRUE(has("[caption-heal] cancelled after 0; resumes next launch"));
    EXPECT_TRUE(has("[caption-heal] complete: 0 image(s) captioned"));
    // Both stores are written even though the pass was cancelled before its first image.
    EXPECT_TRUE(fs::exists(text_store_.path()));
    EXPECT_TRUE(fs::exists(image_store_.path()));
    EXPECT_EQ(must(db_.count_files_with_pending_captions()), 3);

    // The run ends after two polls: every row is captioned and unmarked.
    cancel_ = false;
    on_sleep_ = [&](std::chrono::nanoseconds) {
        // pauses_ still holds the 2 polls of the cancelled pass, so 4 means two polls of this one.
        if (pauses_.size() == 4) activity_.run_active = false;
    };
    const CaptionBackfillSummary done =
        backfill_pending_captions(deps, db_, text_store_, embedder_, heal_);
    EXPECT_EQ(done.total, 3u);
    EXPECT_EQ(done.processed, 3u);
    EXPECT_TRUE(has("[caption-heal] 3 image(s) waiting for a caption"));
    EXPECT_TRUE(has("[caption-heal] complete: 3 image(s) captioned"));
    // Progress lines come every 25 rows, so a list of 3 ends without one.
    EXPECT_EQ(count("[caption-heal] 3/3"), 0u);
    EXPECT_EQ(must(db_.count_files_with_pending_captions()), 0);
    for (const std::string& p : paths) {
        const Json meta = parse_json(*row(p)->metadata_json, "m").value();
        // rfind with position 0 can match at the start only, so a result of 0 means that the
        // caption begins with these words.
        EXPECT_EQ(meta["ai_caption"].get<std::string>().rfind("A picture of c", 0), 0u);
    }
    // The captioning pass also leaves an image vector for each picture, though the test stored
    // none beforehand.
    EXPECT_EQ(saved_entries(image_store_), 3u);
}

TEST_F(Heal, CaptionBackfillLoopGuardWhenRowsCannotBeUnmarked) {
    for (int i = 0; i < 10; ++i)
        add_row("gone" + std::to_string(i) + ".png", R"({"caption_pending":true})");
    // Every update of metadata_json now aborts, so the pending mark can never be taken off and the
    // same 10 rows keep coming back. Without a guard the pass would not end.
    must(
        db_.run("CREATE TRIGGER keep_marks BEFORE UPDATE OF metadata_json ON files "
                "BEGIN SELECT RAISE(ABORT, 'read-only'); END"));
    ImageReindexDeps deps = image_deps();
    const CaptionBackfillSummary s =
        backfill_pending_captions(deps, db_, text_store_, embedder_, heal_);
    EXPECT_EQ(s.processed, 85u);
    EXPECT_TRUE(s.loop_guard);
    EXPECT_TRUE(
        has("[caption-heal] still finding pending rows after 85 (total 10); stopping "
            "this pass"));
    EXPECT_EQ(s.periodic_saves, 0u);  // progress every 25 rows, but within the save period
    // The count of processed rows goes past the total, since it counts each return of a row: 75 is
    // the third multiple of 25 before the stop at 85.
    EXPECT_EQ(count("[caption-heal] 75/10"), 1u);
}

TEST_F(Heal, ConfigHealRaisesEveryStaleRow) {
    const std::string a = write("a.txt", "old chunking words");
    const std::string pic = write("pic.png", "pixels");
    // Indexed without an embedder, so a.txt has no vector until the heal gives it one.
    must(reindex(a, nullptr));
    set_ocr("text in picture");
    ImageReindexDeps deps = image_deps();
    must(reindex(pic, nullptr, &deps));
    must(reindex(write("gone.txt", "soon gone"), nullptr));
    fs::remove(at("gone.txt"));
    const FileRecord old_a = *row(a), old_pic = *row(pic);
    // NULL stands for a row with no version at all; it must count as stale just like the 1 of the
    // other two, which makes the total of 3.
    must(db_.run("UPDATE files SET index_config_version = NULL WHERE path = ?", {a}));
    must(
        db_.run("UPDATE files SET index_config_version = 1"
                " WHERE path IN (?, ?)",
                {pic, at("gone.txt")}));
    heal_.periods.config_heal_delay = 0s;
    const StaleHealSummary s = heal_stale_index_config(db_, text_store_, embedder_, heal_);
    EXPECT_EQ(s.total, 3u);
    EXPECT_EQ(s.handled, 3u);
    EXPECT_TRUE(s.final_save);
    EXPECT_EQ(must(db_.count_files_with_stale_index_config(3)), 0);
    // A re-index replaces the row, so a new id proves that a.txt was really indexed again and not
    // just marked as current.
    EXPECT_NE(row(a)->id, old_a.id);
    EXPECT_EQ(text_vectors(row(a)->id).size(), 1u);
    EXPECT_EQ(row(pic)->id, old_pic.id);  // no image dependencies: the picture is left alone
    EXPECT_TRUE(has("[config-heal] complete: 3 file(s) re-indexed"));
    // A vanished file is no error: its row is raised to the current version and counted as
    // handled, without a line of its own.
    EXPECT_EQ(count("[config-heal] " + at("gone.txt")), 0u);

    // With no stale row left, the job must end without logging anything. The heal runs inside the
    // call, so no job is writing to lines_ here.
    lines_.clear();
    heal_stale_index_config(db_, text_store_, embedder_, heal_);
    EXPECT_TRUE(lines_.empty());

    // A cancel during the heal (raised while the last old row, a.txt, is embedded): no final
    // save, the rows after it stay stale.
    must(reindex(write("b.txt", "more words"), nullptr));
    must(reindex(write("c.txt", "more words"), nullptr));
    fs::remove(text_store_.path());
    // Makes all 5 rows stale. The heal above gave a.txt a new row, so it now comes after pic.png
    // and gone.txt, and b.txt and c.txt come after it.
    must(db_.run("UPDATE files SET index_config_version = 0"));
    auto hook = std::make_shared<HookTextEmbedder>();
    // The first two rows call for no embedding, so the hook first runs on a.txt, the third. That
    // file is still finished, which gives "after 3" and leaves 2 stale.
    hook->hook = [this](int) {
        cancel_ = true;
        return Status();
    };
    const StaleHealSummary cancelled = heal_stale_index_config_now(db_, text_store_, hook, heal_);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_TRUE(has("[config-heal] cancelled after 3 file(s); resumes next launch"));
    EXPECT_FALSE(fs::exists(text_store_.path()));
    EXPECT_EQ(must(db_.count_files_with_stale_index_config(3)), 2);
}

TEST(ExtractionHeal, Candidates) {
    struct Case {
        const char* extension;
        std::optional<std::string> metadata;
        bool candidate;
    };
    // The version needed depends on the extension: 6 for pdf, while docx passes with 1. A version
    // that is a string, negative or not whole counts as none, and so do a missing one and metadata
    // that is not JSON. The extension is matched without regard to case, and a name_only row is
    // never a candidate, since its contents are not to be read.
    const std::vector<Case> cases = {
        {"PDF", R"({"extractor_version":5})", true},
        {"pdf", R"({"extractor_version":6})", false},
        {"pdf", R"({"extractor_version":7})", false},
        {"pdf", R"({"extractor_version":"6"})", true},
        {"pdf", R"({"extractor_version":-1})", true},
        {"pdf", R"({"extractor_version":6.5})", true},
        {"xls", "not json", true},
        {"msg", std::nullopt, true},
        {"pptx", R"({"format":"pptx"})", true},
        {"docx", R"({"extractor_version":1})", false},
        {"", std::nullopt, false},
        {"pdf", R"({"format":"pdf","type":"name_only"})", false},
    };
    for (const Case& c : cases) {
        FileRecord f;
        f.extension = c.extension;
        f.metadata_json = c.metadata;
        EXPECT_EQ(is_extraction_heal_candidate(f), c.candidate)
            << c.extension << " " << c.metadata.value_or("(none)");
    }
}

TEST_F(Heal, ExtractionHealReextractsExistingCandidates) {
    write("x.pdf", "page text");
    write("y.xls", "sheet text");
    write("w.pdf", "never opened");
    add_row("x.pdf", R"({"extractor_version":5})");
    add_row("y.xls", "{bad");
    add_row("z.doc", R"({"extractor_version":5})");  // vanished
    add_row("w.pdf", R"({"format":"pdf","type":"name_only"})");
    factor_ = 0.25f;
    cancel_ = true;  // ignored by this job
    const StaleHealSummary s = heal_stale_extractions(db_, text_store_, embedder_, heal_);
    // x.pdf, y.xls and z.doc are candidates; w.pdf is name_only. z.doc is not on disk, so it is
    // listed but not handled.
    EXPECT_EQ(s.total, 3u);
    EXPECT_EQ(s.handled, 2u);
    // Factor 0.25 gives 60 + 15 = 75 ms after each file handled; the vanished z.doc costs no
    // pause.
    EXPECT_EQ(pauses(), (std::vector<std::chrono::nanoseconds>{75ms, 75ms}));
    EXPECT_TRUE(has("[extract-heal] complete \xE2\x80\x94 2/3 file(s) re-extracted"));
    // The new row carries the current extractor version, so the next heal passes over it and the
    // job does not repeat the same files at every start.
    EXPECT_FALSE(is_extraction_heal_candidate(*row(at("x.pdf"))));
    EXPECT_EQ(saved_entries(text_store_), 2u);
}

TEST_F(Heal, HookStartsJobsAsTasks) {
    add_chunks("a.txt", 30);
    HealJobs jobs(runtime_, heal_);
    jobs.start_text_heal({HealTrigger::EndOfRun, db_, embedder_, text_store_});
    // May come while the first job runs or after it has ended, depending on the scheduling. Either
    // way each chunk must end up with one vector, so the checks below do not rely on the number of
    // passes.
    jobs.start_text_heal({HealTrigger::MidRun, db_, embedder_, text_store_});
    // Must come before the checks: the jobs run as tasks and the starts return without their
    // result.
    jobs.wait_idle();
    expect_text_store_consistent();
    EXPECT_EQ(text_store_.lock()->entries.size(), 30u);
    EXPECT_FALSE(activity_.text_heal_in_flight.load());
}

}  // namespace
}  // namespace vantorel::indexer
