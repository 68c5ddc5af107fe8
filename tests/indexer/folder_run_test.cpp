#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/settings_keys.h"
#include "core/work_deadline.h"
#include "db/db_test_support.h"
#include "extract/text_extractor.h"
#include "fakes/fake_models.h"
#include "indexer/content_hash.h"
#include "indexer/indexing_pipeline.h"
#include "sched/active_hours.h"
#include "support/cpu_contention.h"
#include "support/temp_dir.h"

namespace vantorel::indexer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::must;
using testing::TempDir;

// Every job start the run hands to its hook.
class RecordingJobs final : public RunJobs {
  public:
    void start_text_heal(const TextHealStart& s) override {
        std::lock_guard lock(mutex);
        heals.push_back(s.trigger);
    }
    void start_clip_backfill(const ClipBackfillStart&) override { ++clip_backfills; }
    void start_caption_backfill(const CaptionBackfillStart& s) override {
        ++caption_backfills;
        caption_backfill_had_captioner = s.captioner != nullptr;
    }
    std::mutex mutex;
    std::vector<HealTrigger> heals;  // guarded by mutex
    std::atomic<int> clip_backfills{0};
    std::atomic<int> caption_backfills{0};
    std::atomic<bool> caption_backfill_had_captioner{false};
};

struct FileRow {
    std::optional<std::string> hash;
    int64_t chunk_count;
    std::vector<std::string> chunks;
    Json metadata;
};

// A data folder, a folder to index under it, and a pipeline over fake models and a fake clock.
class FolderRun : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_);
        must(db_.insert_folder(root()));
        host_.clock = clock_;
        host_.jobs = jobs_;
        host_.diagnostics = [this](std::string_view line) {
            std::lock_guard lock(lines_mutex_);
            lines_.emplace_back(line);
        };
        host_.ocr = [](const fs::path&) -> Result<std::string> { return std::string(); };
        host_.extraction_factor = [] { return 0.0f; };
    }

    std::string root() const { return root_.string(); }
    void write(const std::string& rel, const std::string& bytes) {
        testing::write_file(root_ / rel, bytes);
    }

    // Built afresh for each run, so a test may change the host between runs.
    IndexingPipeline& pipeline() {
        pipeline_.reset();
        pipeline_.emplace(db_, slots_, text_store_, image_store_, testing::test_key(), runtime_,
                          host_);
        return *pipeline_;
    }

    // Runs the folder, collecting every record; `on_record` may act on the control.
    RunSummary run(std::function<void(const IndexingProgress&)> on_record = {}) {
        records_.clear();
        ProgressCallback cb = [&](IndexingProgress p) {
            EXPECT_TRUE(pipeline_->activity().run_active.load());
            EXPECT_EQ(p.embeddings_created, 0u);
            records_.push_back(p);
            if (on_record) on_record(records_.back());
        };
        RunSummary s = pipeline().index_directory(root(), control_, cb);
        EXPECT_FALSE(pipeline_->activity().run_active.load());
        return s;
    }

    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const IndexingProgress& r : records_) out.emplace_back(progress_stage_name(r.stage));
        return out;
    }

    std::map<std::string, FileRow> rows() {
        std::map<std::string, FileRow> out;
        for (const FileRecord& f : must(db_.get_all_files())) {
            FileRow row{
                f.content_hash, f.chunk_count, {}, parse_json(*f.metadata_json, "m").value()};
            for (const ChunkRecord& c : must(db_.get_chunks_by_file(f.id)))
                row.chunks.push_back(c.text);
            out.emplace(fs::path(f.path).lexically_relative(root_).string(), std::move(row));
        }
        return out;
    }

    int64_t folder_file_count() {
        return must(db_.query_int("SELECT file_count FROM folders WHERE path = ?", {root()}));
    }

    bool has_line(std::string_view prefix) {
        std::lock_guard lock(lines_mutex_);
        for (const std::string& l : lines_)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    TempDir dir_;
    fs::path root_ = dir_ / "folder";
    Database db_ = must(Database::open(dir_ / "vantorel.db", testing::test_key()));
    ModelSlots slots_;
    ml::SharedVectorStore text_store_{ml::VectorStore(4), dir_ / "vectors.bin"};
    ml::SharedVectorStore image_store_{ml::VectorStore(2), dir_ / "clip_vectors.bin"};
    TaskRuntime runtime_;
    std::shared_ptr<FakeClock> clock_ =
        std::make_shared<FakeClock>(parse_rfc3339("2024-03-01T10:00:00Z").value());
    std::shared_ptr<RecordingJobs> jobs_ = std::make_shared<RecordingJobs>();
    PipelineHost host_;
    IndexingControl control_;
    std::optional<IndexingPipeline> pipeline_;
    std::vector<IndexingProgress> records_;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;  // guarded by lines_mutex_
};

TEST_F(FolderRun, EmptyFolder) {
    RunSummary s = run();
    EXPECT_EQ(stages(), (std::vector<std::string>{"discovering", "complete"}));
    for (const IndexingProgress& r : records_) {
        EXPECT_EQ(r.files_total, 0u);
        EXPECT_EQ(r.files_processed, 0u);
        EXPECT_EQ(r.chunks_created, 0u);
        EXPECT_FALSE(r.current_file.has_value());
    }
    EXPECT_EQ(records_[0].phase, "scan");
    EXPECT_EQ(s.final_stage, indexer::ProgressStage::Complete);
    EXPECT_EQ(folder_file_count(), 0);
    EXPECT_EQ(must(db_.query_int("SELECT COUNT(*) FROM folders WHERE last_scan IS NOT NULL")), 1);
    // Both stores are written at the end, the empty ones too.
    EXPECT_TRUE(fs::exists(dir_ / "vectors.bin"));
    EXPECT_TRUE(fs::exists(dir_ / "clip_vectors.bin"));
}

TEST_F(FolderRun, IndexesThenSkipsUnchangedAndFollowsChanges) {
    write("a.txt", "alpha words here");
    write("sub/b.md", "# Title\n\nbeta text");
    write("gone-text.txt", "this text will be removed");
    RunSummary first = run();
    EXPECT_EQ(first.files_total, 3u);
    EXPECT_EQ(first.files_processed, 3u);
    EXPECT_EQ(first.skipped, 0u);
    auto before = rows();
    ASSERT_EQ(before.size(), 3u);
    for (const auto& [path, row] : before) {
        EXPECT_EQ(row.chunk_count, static_cast<int64_t>(row.chunks.size())) << path;
        EXPECT_GT(row.chunk_count, 0) << path;
        EXPECT_TRUE(row.hash.has_value());
    }
    EXPECT_EQ(before["a.txt"].hash, compute_file_hash(root_ / "a.txt"));
    EXPECT_EQ(records_.back().searchable_files, 3u);
    EXPECT_EQ(folder_file_count(), 3);

    // Unchanged: every file skipped, no "extracting" record, all counted as processed.
    RunSummary again = run();
    EXPECT_EQ(stages(), (std::vector<std::string>{"discovering", "complete"}));
    EXPECT_EQ(again.skipped, 3u);
    EXPECT_EQ(again.files_processed, 3u);
    EXPECT_EQ(folder_file_count(), 3);
    EXPECT_EQ(rows().size(), 3u);

    // A new file with blank text gets a row without chunks under its hash, and the next run
    // passes over it.
    write("blank.txt", "   \n\t  ");
    RunSummary blank = run();
    EXPECT_EQ(blank.files_processed, 4u);
    auto with_blank = rows();
    ASSERT_EQ(with_blank.size(), 4u);
    EXPECT_EQ(with_blank["blank.txt"].chunk_count, 0);
    EXPECT_EQ(with_blank["blank.txt"].hash, compute_file_hash(root_ / "blank.txt"));
    EXPECT_EQ(run().skipped, 4u);

    // The text of one file became white space: its row stays with no chunks and the new hash,
    // and its vectors go. Another file's text changed.
    const auto gone_id = must(db_.get_file_by_path((root_ / "gone-text.txt").string()))->id;
    text_store_.lock()->entries.push_back({1, gone_id, {1, 0, 0, 0}});
    image_store_.lock()->entries.push_back({0, gone_id, {1, 0}});
    write("gone-text.txt", "  \n ");
    write("a.txt", "alpha words changed");
    run();
    auto after = rows();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after["gone-text.txt"].chunk_count, 0);
    EXPECT_TRUE(after["gone-text.txt"].chunks.empty());
    EXPECT_EQ(after["gone-text.txt"].hash, compute_file_hash(root_ / "gone-text.txt"));
    EXPECT_TRUE(text_store_.lock()->entries.empty());
    EXPECT_TRUE(image_store_.lock()->entries.empty());
    EXPECT_EQ(after["a.txt"].chunks, std::vector<std::string>{"alpha words changed"});
    EXPECT_EQ(after["sub/b.md"].chunks, before["sub/b.md"].chunks);
}

TEST_F(FolderRun, FailedExtractionKeepsTheOldRow) {
    write("a.txt", "first text");
    run();
    const auto old = rows();
    write("a.txt", "second text");
    host_.extractor = [](const fs::path&,
                         const extract::ExtractOptions&) -> Result<extract::ExtractedContent> {
        return make_error("corrupt file");
    };
    RunSummary s = run();
    EXPECT_EQ(s.files_processed, 1u);
    EXPECT_EQ(rows()["a.txt"].chunks, old.at("a.txt").chunks);
    EXPECT_EQ(rows()["a.txt"].hash, old.at("a.txt").hash);
}

// A new file that cannot be read stays findable by its name, its row says why, the summary
// counts it, and the next run passes over it while it is unchanged.
TEST_F(FolderRun, ANewFileThatCannotBeReadGetsANameOnlyRowWithItsError) {
    write("damaged.pdf", "%PDF-1.7 cut short");
    write("good.txt", "readable words");
    std::atomic<int> damaged_reads{0};
    host_.extractor = [&](const fs::path& p,
                          const extract::ExtractOptions&) -> Result<extract::ExtractedContent> {
        if (p.filename() == "damaged.pdf") {
            ++damaged_reads;
            return make_error("PDF error: the file is damaged");
        }
        return extract::ExtractedContent{"readable words", std::nullopt};
    };
    const RunSummary first = run();
    EXPECT_EQ(first.files_processed, 2u);
    EXPECT_EQ(first.unreadable, 1u);
    auto r = rows();
    ASSERT_TRUE(r.count("damaged.pdf"));
    const FileRow& damaged = r["damaged.pdf"];
    EXPECT_EQ(damaged.chunks, std::vector<std::string>{"File: damaged.pdf Location: " + root()});
    EXPECT_EQ(damaged.chunk_count, 1);
    EXPECT_EQ(damaged.metadata["error"], "PDF error: the file is damaged");
    EXPECT_EQ(damaged.metadata["type"], "name_only");
    EXPECT_EQ(damaged.hash, compute_file_hash(root_ / "damaged.pdf"));
    EXPECT_EQ(records_.back().searchable_files, 2u);

    const RunSummary again = run();
    EXPECT_EQ(again.skipped, 2u);
    EXPECT_EQ(again.unreadable, 0u);
    EXPECT_EQ(damaged_reads, 1);

    // Repaired, it is read again and loses the error.
    write("damaged.pdf", "%PDF-1.7 repaired");
    host_.extractor = [](const fs::path&,
                         const extract::ExtractOptions&) -> Result<extract::ExtractedContent> {
        return extract::ExtractedContent{"repaired words", std::nullopt};
    };
    run();
    r = rows();
    EXPECT_EQ(r["damaged.pdf"].chunks, std::vector<std::string>{"repaired words"});
    EXPECT_FALSE(r["damaged.pdf"].metadata.contains("error"));
}

// Accents written decomposed (as some editors and file systems write them) are stored composed.
TEST_F(FolderRun, TextIsStoredComposed) {
    write("nfd.txt", "the prote\u0301ge\u0301 of Ame\u0301lie");
    run();
    EXPECT_EQ(rows()["nfd.txt"].chunks,
              std::vector<std::string>{"the prot\u00E9g\u00E9 of Am\u00E9lie"});
}

TEST_F(FolderRun, PauseAndResume) {
    for (const char* f : {"1.txt", "2.txt", "3.txt"}) write(f, std::string("text of ") + f);
    int extracting = 0;
    RunSummary s = run([&](const IndexingProgress& r) {
        if (r.stage == indexer::ProgressStage::Extracting && ++extracting == 2)
            control_.state->store(kIndexingPaused);
        // Resumed while the run waits (the wait polls the state).
        if (r.stage == indexer::ProgressStage::Paused) control_.state->store(kIndexingRunning);
    });
    std::vector<std::string> st = stages();
    ASSERT_EQ(st.size(), 7u);
    EXPECT_EQ(st, (std::vector<std::string>{"discovering", "extracting", "extracting", "paused",
                                            "extracting", "extracting", "complete"}));
    EXPECT_EQ(records_[3].files_processed, 2u);  // paused before the third file
    EXPECT_EQ(records_[4].current_file, "Resuming...");
    EXPECT_EQ(records_[5].current_file, "3.txt");
    EXPECT_EQ(s.files_processed, 3u);
    EXPECT_EQ(rows().size(), 3u);
    EXPECT_EQ(text_store_.save_figures().written, 2u);  // at the pause and at the end
}

TEST_F(FolderRun, PauseThenStop) {
    for (const char* f : {"1.txt", "2.txt", "3.txt"}) write(f, std::string("text of ") + f);
    RunSummary s = run([&](const IndexingProgress& r) {
        if (r.stage == indexer::ProgressStage::Extracting) control_.state->store(kIndexingPaused);
        if (r.stage == indexer::ProgressStage::Paused) control_.state->store(kIndexingStopped);
    });
    EXPECT_EQ(stages(),
              (std::vector<std::string>{"discovering", "extracting", "paused", "stopped"}));
    EXPECT_EQ(s.files_processed, 1u);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(folder_file_count(), 1);
    EXPECT_EQ(text_store_.save_figures().written, 2u);  // at the pause and at the stop
    EXPECT_EQ(image_store_.save_figures().written, 2u);
    EXPECT_EQ(jobs_->heals.size(), 0u);
}

TEST_F(FolderRun, AScopeThatCannotBeReadEndsTheRunStoppedWithoutWalking) {
    write("a.txt", "alpha");
    must(db_.run("ALTER TABLE folders RENAME TO folders_gone"));
    RunSummary s = run();
    EXPECT_EQ(stages(), (std::vector<std::string>{"discovering", "stopped"}));
    EXPECT_EQ(s.files_processed, 0u);
    EXPECT_TRUE(rows().empty());
}

TEST_F(FolderRun, StopDuringTheWalk) {
    for (int i = 0; i < 50; ++i)
        write("d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", "x");
    control_.state->store(kIndexingStopped);
    const auto started = std::chrono::steady_clock::now();
    RunSummary s = run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(stages(), (std::vector<std::string>{"discovering", "stopped"}));
    EXPECT_EQ(s.files_processed, 0u);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(text_store_.save_figures().written, 1u);
}

TEST_F(FolderRun, StopWhileTheLastFileIsWrittenStillCompletes) {
    write("only.txt", "text");
    // The stop arrives once the extraction is done: nothing is left to stop.
    host_.extractor = [this](const fs::path&,
                             const extract::ExtractOptions&) -> Result<extract::ExtractedContent> {
        control_.state->store(kIndexingStopped);
        return extract::ExtractedContent{"text", std::nullopt};
    };
    run();
    EXPECT_EQ(stages(), (std::vector<std::string>{"discovering", "extracting", "complete"}));
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(FolderRun, StopDuringALongExtractionEndsItAtOnce) {
    write("1.txt", "text");
    write("2.txt", "text");
    std::atomic<bool> returned{false};
    host_.extractor = [&](const fs::path&,
                          const extract::ExtractOptions& o) -> Result<extract::ExtractedContent> {
        control_.state->store(kIndexingStopped);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!o.cancelled() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        returned = true;
        return make_error("extraction cancelled");
    };
    const auto started = std::chrono::steady_clock::now();
    RunSummary s = run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(stages(), (std::vector<std::string>{"discovering", "extracting", "stopped"}));
    EXPECT_EQ(s.files_processed, 0u);
    EXPECT_TRUE(rows().empty());
    const auto wait_until = std::chrono::steady_clock::now() + 3s;
    while (!returned && std::chrono::steady_clock::now() < wait_until)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(returned.load());
}

TEST_F(FolderRun, ActiveHoursClosing) {
    for (const char* f : {"1.txt", "2.txt", "3.txt"}) write(f, "text");
    const int64_t minute = local_minute_of_day(*clock_);
    ASSERT_LT(minute, 1430);  // the fixed start lies far from local midnight in any zone we run
    must(db_.update_folder_active_hours(root(), minute, minute + 1));
    // The first file takes three minutes: the next one starts after the window closed, and
    // more than 30 s after the last check.
    host_.extractor = [this](const fs::path& p,
                             const extract::ExtractOptions&) -> Result<extract::ExtractedContent> {
        clock_->advance(3min);
        return extract::ExtractedContent{"text of " + p.filename().string(), std::nullopt};
    };
    RunSummary s = run();
    EXPECT_EQ(stages(), (std::vector<std::string>{"discovering", "extracting", "paused"}));
    EXPECT_EQ(records_.back().current_file, "Outside active hours");
    EXPECT_EQ(records_.back().pause_reason, "Outside active hours");
    EXPECT_EQ(control_.ended_by_active_hours->load(), 1);
    EXPECT_EQ(s.files_processed, 1u);
    EXPECT_EQ(folder_file_count(), 1);
}

TEST_F(FolderRun, ActiveHoursCheckedAtMostEvery30Seconds) {
    for (const char* f : {"1.txt", "2.txt", "3.txt"}) write(f, "text");
    // The window ends with the current minute, 10 s from its end; each file takes 20 s. File 2
    // starts after the window closed but uses the answer cached 20 s before; file 3 checks again.
    clock_->advance(50s);
    const int64_t minute = local_minute_of_day(*clock_);
    ASSERT_GT(minute, 0);
    must(db_.update_folder_active_hours(root(), minute - 1, minute));
    host_.extractor = [this](const fs::path&,
                             const extract::ExtractOptions&) -> Result<extract::ExtractedContent> {
        clock_->advance(20s);
        return extract::ExtractedContent{"text", std::nullopt};
    };
    RunSummary s = run();
    EXPECT_EQ(s.files_processed, 2u);
    EXPECT_EQ(s.final_stage, indexer::ProgressStage::Paused);
}

TEST_F(FolderRun, HangingExtractionEndsWithoutKeepingItsThread) {
    write("hang.txt", "never read");
    write("next.txt", "read normally");
    // Long enough that the next file's job, started late on a loaded machine, is not timed out
    // before it runs; the hanging one reaches it.
    host_.periods.extraction_limit = 1500ms;
    std::atomic<bool> hang_saw_stop{false}, hang_returned{false}, had_deadline{false};
    host_.extractor = [&](const fs::path& p,
                          const extract::ExtractOptions& o) -> Result<extract::ExtractedContent> {
        if (p.filename() == "hang.txt") {
            had_deadline = o.deadline != nullptr;
            // A reader that only notices its stop token; bounded so a fault cannot hang the test.
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (!o.cancelled() && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(5ms);
            hang_saw_stop = o.cancelled();
            hang_returned = true;
            return extract::ExtractedContent{"late text", std::nullopt};
        }
        return extract::ExtractedContent{"read normally", std::nullopt};
    };
    RunSummary s = run();
    EXPECT_EQ(s.files_processed, 2u);
    auto r = rows();
    // An abandoned extraction's result is dropped; the file is kept by its name with the reason.
    ASSERT_TRUE(r.count("hang.txt"));
    EXPECT_EQ(r["hang.txt"].chunks, std::vector<std::string>{"File: hang.txt Location: " + root()});
    EXPECT_EQ(r["hang.txt"].metadata["error"], "Extraction timed out after 1s");
    EXPECT_EQ(s.unreadable, 1u);
    EXPECT_TRUE(r.count("next.txt"));
    // On a loaded machine the limit can pass before the abandoned job has even started.
    const auto wait_until = std::chrono::steady_clock::now() + 10s;
    while (!hang_returned && std::chrono::steady_clock::now() < wait_until)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(had_deadline.load());
    EXPECT_TRUE(hang_returned.load());
    EXPECT_TRUE(hang_saw_stop.load());
}

TEST_F(FolderRun, AnExtractionKeptOffTheCpuIsNotTimedOut) {
    if (!thread_run_queue_wait(current_thread_id())) GTEST_SKIP() << "no scheduler statistics";
    // The reader needs 5 s of wall time on a CPU that a normal-priority thread keeps busy,
    // longer than the 2.5 s limit; almost all of it is spent waiting for that CPU. (The limit
    // leaves room for the waits the extraction's thread has before it starts, which count, and
    // for the one the waiting thread is in, which the kernel reports once it ends: on a loaded
    // machine each is up to about a second.)
    write("starved.txt", "read late");
    host_.periods.extraction_limit = 2500ms;
    testing::BusyCpu busy;
    host_.extractor = [&](const fs::path&,
                          const extract::ExtractOptions&) -> Result<extract::ExtractedContent> {
        testing::OnBusyCpu on(busy);
        testing::spin_until(std::chrono::steady_clock::now() + 5s);
        return extract::ExtractedContent{"read late", std::nullopt};
    };
    RunSummary s = run();
    EXPECT_EQ(s.unreadable, 0u);
    auto r = rows();
    ASSERT_TRUE(r.count("starved.txt"));
    EXPECT_FALSE(r["starved.txt"].metadata.contains("error")) << r["starved.txt"].metadata.dump();
}

TEST_F(FolderRun, SemanticSwitchDecidesTheVectorJobs) {
    auto embedder = std::make_shared<testing::FakeTextEmbedder>();
    slots_.set_embedder(embedder);
    slots_.set_clip_embedder(std::make_shared<testing::FakeImageEmbedder>());
    host_.periods.mid_run_heal = 0s;  // a mid-run heal after every file with chunks
    for (const char* f : {"1.txt", "2.txt", "blank.txt"})
        write(f, f == std::string("blank.txt") ? " " : "words");

    control_.backfill_cancel->store(true);
    run();
    {
        std::lock_guard lock(jobs_->mutex);
        EXPECT_EQ(jobs_->heals, (std::vector<HealTrigger>{HealTrigger::MidRun, HealTrigger::MidRun,
                                                          HealTrigger::EndOfRun}));
    }
    EXPECT_EQ(jobs_->clip_backfills.load(), 1);
    EXPECT_FALSE(control_.backfill_cancel->load());
    EXPECT_EQ(embedder->behaviour.calls.load(), 0) << "the run itself embeds nothing";

    for (const char* off : {"false", "0"}) {
        SCOPED_TRACE(off);
        must(db_.set_setting(settings::kSemanticIndexingEnabled, off));
        write("1.txt", std::string("changed ") + off);
        jobs_->heals.clear();
        jobs_->clip_backfills = 0;
        control_.backfill_cancel->store(true);
        run();
        EXPECT_TRUE(jobs_->heals.empty());
        EXPECT_EQ(jobs_->clip_backfills.load(), 0);
        EXPECT_TRUE(control_.backfill_cancel->load()) << "left unchanged";
    }
}

TEST_F(FolderRun, SemanticSettingValues) {
    EXPECT_TRUE(semantic_indexing_enabled(db_));
    for (const char* on : {"true", "1", "yes", "False", "", "off"}) {
        must(db_.set_setting(settings::kSemanticIndexingEnabled, on));
        EXPECT_TRUE(semantic_indexing_enabled(db_)) << on;
    }
    for (const char* off : {"false", "0"}) {
        must(db_.set_setting(settings::kSemanticIndexingEnabled, off));
        EXPECT_FALSE(semantic_indexing_enabled(db_)) << off;
    }
}

// Images through the run with an injected GPU probe and enough memory for inline captions.
TEST_F(FolderRun, ImageCaptionsInlineOrDeferred) {
    slots_.set_image_captioner(std::make_shared<testing::FakeCaptioner>());
    host_.gpu_usable = [] { return true; };
    host_.total_ram_mb = [] { return uint64_t{16'384}; };
    host_.extractor = [](const fs::path& p,
                         const extract::ExtractOptions&) -> Result<extract::ExtractedContent> {
        return extract::ExtractedContent{"Image file: " + p.filename().string(), Json::object()};
    };
    host_.ocr = [](const fs::path&) -> Result<std::string> { return std::string("SIGN"); };
    write("cat.jpg", "jpeg bytes");
    write("shot.png", "png bytes");
    write("LOUD.PNG", "png bytes");
    run();
    auto r = rows();
    EXPECT_EQ(r["cat.jpg"].metadata.value("ai_caption", ""), "A picture of cat");
    EXPECT_EQ(r["cat.jpg"].chunks,
              std::vector<std::string>{"AI description: A picture of cat Image file: cat.jpg"});
    EXPECT_FALSE(r["cat.jpg"].metadata.contains("has_ocr"));
    EXPECT_EQ(r["shot.png"].chunks,
              std::vector<std::string>{
                  "AI description: A picture of shot Image file: shot.png OCR text: SIGN"});
    EXPECT_EQ(r["LOUD.PNG"].chunks, std::vector<std::string>{"Image file: LOUD.PNG"});
    EXPECT_TRUE(has_line("[Vantorel] Image file detected: cat.jpg (ext: jpg, clip: false)"));
    EXPECT_FALSE(has_line("[Vantorel] Image file detected: LOUD.PNG"));
    EXPECT_EQ(jobs_->caption_backfills.load(), 0);

    // Home scope: captions deferred and the caption back-fill started at the end.
    must(db_.set_folder_scope(root(), "home"));
    write("cat.jpg", "other jpeg bytes");
    run();
    r = rows();
    EXPECT_EQ(r["cat.jpg"].metadata.value("caption_pending", false), true);
    EXPECT_FALSE(r["cat.jpg"].metadata.contains("ai_caption"));
    EXPECT_EQ(jobs_->caption_backfills.load(), 1);
    EXPECT_TRUE(jobs_->caption_backfill_had_captioner.load());
}

// New images are recognised once each, off the run's thread and ahead of it, each row with its
// own text; on the next run an unchanged image is not recognised again and a changed one is,
// by the run's thread.
TEST_F(FolderRun, ImagesRecognisedOnceEachWithTheirOwnText) {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> seen;  // guarded by mutex
    host_.ocr = [&](const fs::path& p) -> Result<std::string> {
        std::lock_guard lock(mutex);
        seen.emplace_back(p.filename().string(), std::this_thread::get_id());
        return "SIGN " + p.stem().string();
    };
    for (const char* name : {"a.png", "b.png", "c.txt", "d.bmp", "e.jpg", "f.png"})
        write(name, std::string("bytes of ") + name);
    run();
    auto r = rows();
    for (const char* name : {"a", "b", "f"}) {
        EXPECT_EQ(r[std::string(name) + ".png"].chunks,
                  std::vector<std::string>{"Image file: " + std::string(name) +
                                           ".png OCR text: SIGN " + name});
        EXPECT_EQ(r[std::string(name) + ".png"].metadata.value("has_ocr", false), true);
    }
    EXPECT_EQ(r["d.bmp"].chunks, std::vector<std::string>{"Image file: d.bmp OCR text: SIGN d"});
    EXPECT_FALSE(r["e.jpg"].metadata.contains("has_ocr"));  // no OCR for a JPEG
    std::multiset<std::string> names;
    for (const auto& [name, thread] : seen) {
        names.insert(name);
        EXPECT_NE(thread, std::this_thread::get_id()) << name;
    }
    EXPECT_EQ(names, (std::multiset<std::string>{"a.png", "b.png", "d.bmp", "f.png"}));

    seen.clear();
    write("b.png", "other bytes of b.png");
    run();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "b.png");
    EXPECT_EQ(seen[0].second, std::this_thread::get_id());
    EXPECT_EQ(rows()["b.png"].chunks,
              std::vector<std::string>{"Image file: b.png OCR text: SIGN b"});
}

TEST_F(FolderRun, RateAppearsAfterTwentyFiles) {
    for (int i = 0; i < 22; ++i) write("f" + std::to_string(100 + i) + ".txt", "words");
    host_.extractor = [this](const fs::path&,
                             const extract::ExtractOptions&) -> Result<extract::ExtractedContent> {
        clock_->advance(500ms);
        return extract::ExtractedContent{"words", std::nullopt};
    };
    run();
    std::vector<IndexingProgress> extracting;
    for (const IndexingProgress& r : records_)
        if (r.stage == indexer::ProgressStage::Extracting) extracting.push_back(r);
    ASSERT_EQ(extracting.size(), 22u);
    EXPECT_EQ(extracting[19].files_per_second, 0.0f);  // 19 durations known
    EXPECT_FLOAT_EQ(extracting[20].files_per_second, 2.0f);
    EXPECT_EQ(extracting[20].estimated_remaining_secs, 1u);  // 0.5 s × 2 files left
}

TEST_F(FolderRun, SaveVectorsWritesBothStoresOneFailureNotBlockingTheOther) {
    // An older image file holding a vector that has since been removed from the store.
    {
        ml::VectorStore old(2);
        old.entries.push_back({0, 5, {1, 0}});
        must(old.save(image_store_.path(), testing::test_key()));
    }
    fs::create_directory(dir_ / "vectors.bin");  // the text store cannot be written
    pipeline().save_vectors();
    EXPECT_EQ(text_store_.save_figures().written, 0u);
    auto image = ml::VectorStore::load(image_store_.path(), testing::test_key());
    ASSERT_TRUE(image.ok());
    EXPECT_TRUE(image->entries.empty()) << "the empty image store replaces the stale file";
}

}  // namespace
}  // namespace vantorel::indexer
