/*
 * Indexes one folder: it walks the tree while the stored rows are read, then takes the files one
 * by one through hash comparison, extraction, image enrichment and the database write.
 * index_directory builds a Run on the caller's thread, and the Run's counters feed both the
 * progress records and the summary. A file whose hash matches its row is passed over, which lets a
 * stopped run be started again cheaply. No vectors are computed here; the run drops those of
 * replaced rows, saves the stores and starts jobs that embed and caption.
 */
#include "indexer/indexing_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_names.h"
#include "core/logging.h"
#include "core/panic.h"
#include "core/settings_keys.h"
#include "core/system_info.h"
#include "core/time_format.h"
#include "core/utf8.h"
#include "db/indexed_file_states.h"
#include "extract/chunker.h"
#include "extract/ocr.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"
#include "indexer/content_hash.h"
#include "indexer/hash_ahead.h"
#include "indexer/index_rows.h"
#include "indexer/ocr_ahead.h"
#include "indexer/path_write_locks.h"
#include "sched/active_hours.h"
#include "sched/resource_governor.h"

namespace vantorel::indexer {

namespace {

constexpr const char* kIndexingPipelineLogTarget = "app_lib::indexer";

// Rate and estimate need this many kept durations; at most this many are kept.
constexpr size_t kMinDurationsForRate = 20;
constexpr size_t kKeptDurations = 50;
// Folder statistics are written after this many indexed files; a mid-run heal starts at the
// latest after this many files with chunks.
constexpr uint64_t kFilesPerStatistics = 100;
constexpr uint64_t kFilesPerMidRunHeal = 2000;
// Content hashes are read at most this many files ahead of the file in hand.
constexpr size_t kHashWindow = 64;
// New images are recognised at most this many files ahead: far enough that a run of images
// in one folder is recognised while the files before it are read, near enough that a stopped
// run has recognised little it does not use.
constexpr size_t kOcrWindow = 1024;

using Mono = std::chrono::steady_clock::time_point;

double seconds_between(Mono from, Mono to) {
    return std::chrono::duration<double>(to - from).count();
}

// Truncated to a whole number, saturating at both ends.
uint64_t saturating_u64(double value) {
    // Written as a negation so that NaN, for which this comparison is false, also gives 0.
    if (!(value > 0)) return 0;
    // The literal rounds to 2^64 as a double, so whatever passes this line is below 2^64 and fits
    // the cast; casting a larger value would be undefined.
    if (value >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

// Clears run_active on every way out of a run, exceptions included.
class RunActiveGuard {
  public:
    explicit RunActiveGuard(IndexerActivity& activity) : activity_(activity) {
        activity_.run_active.store(true);
    }
    ~RunActiveGuard() { activity_.run_active.store(false); }
    RunActiveGuard(const RunActiveGuard&) = delete;
    RunActiveGuard& operator=(const RunActiveGuard&) = delete;

  private:
    IndexerActivity& activity_;
};

}  // namespace

bool semantic_indexing_enabled(const Database& db) {
    // A failed read is handled like a setting that was never stored: both reach the reader as
    // nullopt, and it decides what that means.
    auto stored = db.get_setting(settings::kSemanticIndexingEnabled);
    return settings::read_semantic_indexing_enabled(stored ? *stored : std::nullopt);
}

IndexingPipeline::IndexingPipeline(Database db, ModelSlots model_slots,
                                   ml::SharedVectorStore vector_store,
                                   ml::SharedVectorStore clip_vector_store, DatabaseKey key,
                                   TaskRuntime& runtime, PipelineHost host)
    : db_(std::move(db)),
      model_slots_(std::move(model_slots)),
      vector_store_(std::move(vector_store)),
      clip_vector_store_(std::move(clip_vector_store)),
      key_(std::move(key)),
      runtime_(runtime),
      host_([&] {
          // Each empty member handled here gets a default, in an order that matters: the clock is
          // settled before the activity object that takes it, and the throttle before the factor
          // that captures it. A walk_host left empty stays empty; walk() tests for it.
          PipelineHost h = std::move(host);
          if (!h.clock) h.clock = system_clock();
          if (!h.extractor) h.extractor = system_extractor();
          if (!h.ocr) h.ocr = system_image_ocr();
          if (!h.gpu_usable) h.gpu_usable = system_gpu_usable;
          if (!h.total_ram_mb) h.total_ram_mb = [] { return total_ram_mb(); };
          if (!h.throttle) h.throttle = std::make_shared<resource_governor::Throttle>();
          if (!h.extraction_factor)
              h.extraction_factor = [throttle = h.throttle] {
                  return throttle->knobs().extraction;
              };
          if (!h.activity) h.activity = std::make_shared<IndexerActivity>(h.clock);
          if (!h.write_locks) h.write_locks = std::make_shared<PathWriteLocks>();
          if (!h.diagnostics) h.diagnostics = stderr_diagnostics();
          if (!h.jobs) h.jobs = std::make_shared<RunJobs>();
          return h;
      }()) {}

IndexingProgress IndexingPipeline::make_progress(
    ProgressStage stage, uint64_t files_found, uint64_t files_processed, uint64_t files_total,
    uint64_t chunks_created, uint64_t embeddings_created, float files_per_second,
    std::optional<std::string> current_file, uint64_t estimated_remaining_secs,
    uint64_t searchable_files) const {
    IndexingProgress p;
    p.stage = stage;
    p.files_found = files_found;
    p.files_processed = files_processed;
    p.files_total = files_total;
    p.chunks_created = chunks_created;
    p.embeddings_created = embeddings_created;
    p.files_per_second = files_per_second;
    p.current_file = std::move(current_file);
    p.estimated_remaining_secs = estimated_remaining_secs;
    p.searchable_files = searchable_files;
    return std::move(p).with_derived_phase(activity().understand_counters());
}

void IndexingPipeline::save_vectors() const {
    // A failure is logged and goes no further: the vectors are still in memory, the second store
    // is tried regardless and the run carries on.
    if (Status st = vector_store_.save(key_); !st)
        VLOG_WARN(kIndexingPipelineLogTarget, "Failed to save vector store: {}",
                  st.error().message());
    if (Status st = clip_vector_store_.save(key_); !st)
        VLOG_WARN(kIndexingPipelineLogTarget, "Failed to save CLIP vector store: {}",
                  st.error().message());
}

// One folder run: its inputs, its counters and its steps. Lives on the run's thread only.
class IndexingPipeline::Run {
  public:
    // Keeps references to the pipeline, root, control and callback, so all of them must outlive
    // the run; index_directory sees to this by keeping the run on its own stack.
    Run(const IndexingPipeline& pipeline, const std::string& root, const IndexingControl& control,
        const ProgressCallback& on_progress, std::stop_token task_stop)
        : p_(pipeline),
          root_(root),
          control_(control),
          on_progress_(on_progress),
          task_stop_(std::move(task_stop)) {}

    void execute();
    RunSummary summary() const {
        return {
            files_total_, processed_, skipped_, chunks_created_, seconds_between(run_start_, now()),
            final_stage_, unreadable_};
    }

  private:
    // None sends the loop on to the next file; each other value ends the run through finish().
    // StopWhilePaused is kept apart from Stop only for the log line.
    enum class Ending { None, Stop, StopWhilePaused, ActiveHours };
    // Only Content fills the extracted record. Stopped ends the run, while the three failures
    // count the file as unreadable and let the run go on.
    enum class Extraction { Content, TimedOut, TaskFailed, Failed, Stopped };

    // The control's state; a stop of the run's task counts as a stop request.
    uint8_t state() const {
        return task_stop_.stop_requested() ? kIndexingStopped : control_.state->load();
    }
    Mono now() const { return p_.host_.clock->monotonic(); }
    // Rows at the start plus the new files since: 1,000 and 12 give 1,012. Re-indexed files add
    // nothing as they were in the first count, and without that count the answer is 0, not a
    // partial figure.
    uint64_t searchable() const { return count_ok_ ? searchable_base_ + new_files_ : 0; }

    void send(ProgressStage stage, float rate, std::optional<std::string> current,
              uint64_t estimate, std::optional<std::string> pause_reason = std::nullopt) {
        IndexingProgress record =
            p_.make_progress(stage, files_total_, processed_, files_total_, chunks_created_, 0,
                             rate, std::move(current), estimate, searchable());
        record.pause_reason = std::move(pause_reason);
        final_stage_ = record.stage;
        on_progress_(std::move(record));
    }

    void walk();
    void read_policy();
    std::vector<size_t> new_images_to_recognise() const;
    Ending process_file(const scope::FileInfo& file, HashAhead& hashes, size_t index);
    Ending wait_while_paused();
    Extraction extract(const scope::FileInfo& file, const std::string& path_text,
                       extract::ExtractedContent& out, std::string& failure);
    // processed_ includes passed-over and unreadable files, so the figure is how far the run got,
    // not how many rows it wrote. A failed write is ignored.
    void write_statistics() {
        static_cast<void>(p_.db_.update_folder_stats(root_, static_cast<int64_t>(processed_),
                                                     format_rfc3339(p_.host_.clock->now())));
    }
    void yield_after(std::chrono::nanoseconds duration);
    void after_file();
    void finish(Ending ending);
    void complete();

    const IndexingPipeline& p_;
    const std::string& root_;
    const IndexingControl& control_;
    const ProgressCallback& on_progress_;
    const std::stop_token task_stop_;

    // Policy, fixed after the walk.
    scope::WalkScope scope_ = scope::WalkScope::Picked;
    bool caption_inline_ = false;
    bool semantic_ = true;
    // The folder's rows as they were when the walk ran: path, stored hash (and indexing time),
    // one buffer for all texts.
    IndexedFileStates existing_;
    // Written by the reader thread in walk() and taken by read_policy() after that thread was
    // joined; it needs no lock because of this order.
    Result<IndexedFileStates> existing_read_ = Error("the folder's rows were not read");

    std::vector<scope::FileInfo> files_;
    // Points into a local of execute(), which sets it back to null before the helper goes out of
    // scope.
    OcrAhead* ocr_ahead_ = nullptr;  // during the loop, when there are new images
    bool walk_stopped_ = false;
    uint64_t searchable_base_ = 0;
    bool count_ok_ = false;
    uint64_t files_total_ = 0;
    uint64_t processed_ = 0;
    uint64_t skipped_ = 0;
    uint64_t unreadable_ = 0;
    uint64_t chunks_created_ = 0;
    uint64_t new_files_ = 0;
    uint64_t since_statistics_ = 0;
    // Files with chunks since the last mid-run heal; unlike since_statistics_ it ignores files
    // without text and stays 0 with semantic indexing off.
    uint64_t since_heal_ = 0;
    uint64_t deferred_captions_ = 0;
    std::deque<double> durations_;
    Mono loop_start_{}, last_save_{}, last_heal_{};
    std::optional<Mono> hours_checked_at_;
    bool hours_allowed_ = true;
    // Calls now(), which reads p_, so p_ must stay declared above this member: members are
    // initialized in declaration order.
    Mono run_start_ = now();
    ProgressStage final_stage_ = ProgressStage::Idle;
};

void IndexingPipeline::Run::execute() {
    // Counted before the walk and before the run's first write, so that new files can be added to
    // it without being counted twice.
    if (auto count = p_.db_.query_int("SELECT COUNT(*) FROM files"); count) {
        searchable_base_ = *count > 0 ? static_cast<uint64_t>(*count) : 0;
        count_ok_ = true;
    }
    IndexingProgress discovering = p_.make_progress(ProgressStage::Discovering, 0, 0, 0, 0, 0, 0.0f,
                                                    std::nullopt, 0, searchable_base_);
    final_stage_ = discovering.stage;
    on_progress_(std::move(discovering));

    walk();
    files_total_ = files_.size();
    if (walk_stopped_) {
        // The list is incomplete: the run must not count as complete, even when the stop was
        // withdrawn meanwhile or nothing was listed yet.
        finish(Ending::Stop);
        return;
    }
    VLOG_INFO(kIndexingPipelineLogTarget, "Found {} files to index in {}", files_total_, root_);
    read_policy();

    // Taken after the walk, so that neither the save nor the heal period is used up by a long
    // scan.
    loop_start_ = last_save_ = last_heal_ = now();
    // files_ must not change from here on: the hash and recognition helpers and the loop all refer
    // to its entries by index.
    HashAhead hashes(files_, HashAhead::default_workers(), kHashWindow);
    std::optional<OcrAhead> ocr_ahead;
    if (std::vector<size_t> images = new_images_to_recognise(); !images.empty()) {
        ocr_ahead.emplace(files_, std::move(images), p_.host_.ocr, kOcrWindow,
                          [this] { return state() != kIndexingRunning; });
        ocr_ahead_ = &*ocr_ahead;
    }
    for (size_t i = 0; i < files_.size(); ++i) {
        const Ending ending = process_file(files_[i], hashes, i);
        if (ending != Ending::None) {
            ocr_ahead_ = nullptr;
            finish(ending);
            return;
        }
    }
    ocr_ahead_ = nullptr;
    complete();
}

std::vector<size_t> IndexingPipeline::Run::new_images_to_recognise() const {
    // The files the run's image enrichment recognises, of those without a row: a file with a
    // row may be unchanged and skipped, which only its hash, read in the loop, tells.
    std::vector<size_t> out;
    for (size_t i = 0; i < files_.size(); ++i) {
        const scope::FileInfo& file = files_[i];
        if (file.name_only) continue;
        const std::filesystem::path path(file.path);
        if (!is_image_extension(extension_as_written(file_name_text(path))) ||
            !extract::ocr::should_ocr(path))
            continue;
        // Looked up under the same lossy UTF-8 text that process_file stores as the path; another
        // spelling would make known files look new. After a failed read of the rows every image
        // that got this far counts as new.
        if (!existing_.find(utf8_lossy(file.path))) out.push_back(i);
    }
    return out;
}

void IndexingPipeline::Run::walk() {
    // Walking under a guessed scope could list files the folder does not own (or miss its
    // own): a failed read ends the run stopped, and the next run reads again.
    auto stored_scope = p_.db_.get_folder_scope(root_);
    if (!stored_scope) {
        VLOG_WARN(kIndexingPipelineLogTarget, "[index] cannot read the scope of {}: {}", root_,
                  stored_scope.error().message());
        walk_stopped_ = true;
        return;
    }
    scope_ = scope::walk_scope_from_stored(*stored_scope);
    scope::ExtensionSet disabled;
    // When this read fails no extension is disabled and the walk goes on, unlike after a failed
    // read of the scope.
    if (auto stored = p_.db_.get_setting(settings::kDisabledExtensions); stored)
        disabled = scope::extension_set(settings::read_disabled_extensions(*stored));

    // The watchdog turns a stop request into the walker's cancel flag; it lives only during
    // the walk.
    std::atomic<bool> cancel{false};
    std::atomic<bool> stopped{false};
    std::jthread watchdog([this, &cancel, &stopped](std::stop_token stop) {
        for (;;) {
            // Looks at the state before the cancel flag: when the walk ends, cancel is raised from
            // outside, and this order still catches a stop request that came in the last interval.
            if (state() == kIndexingStopped) {
                stopped.store(true);
                cancel.store(true);
                return;
            }
            if (cancel.load()) return;
            // Woken early once the walk has ended, for the last look above.
            sleep_for(stop, p_.host_.periods.walk_watchdog);
        }
    });

    // The folder's rows are read while the walk runs (on a thread of its own, never the
    // runtime's pools, which may be the one this run waits on): neither needs the other, and
    // in an unchanged folder the read is a good part of the run.
    std::jthread rows_read([this] { existing_read_ = p_.db_.get_indexed_file_states(root_); });

    const scope::ExtensionSet* disabled_set = disabled.empty() ? nullptr : &disabled;
    files_ = p_.host_.walk_host
                 ? scope::FileWalker::walk_with_scope(root_, &cancel, disabled_set, scope_,
                                                      *p_.host_.walk_host)
                 : scope::FileWalker::walk_with_scope(root_, &cancel, disabled_set, scope_);
    VLOG_INFO(kIndexingPipelineLogTarget, "[index] scan of {} ({}) found {} file(s)", root_,
              scope::debug_name(scope_), files_.size());

    // Order matters: cancel is raised first so that the woken watchdog finds it and leaves after
    // one last look at the state; stopped is read only after the join, when that look is over.
    cancel.store(true);
    watchdog.request_stop();
    watchdog.join();
    rows_read.join();
    walk_stopped_ = stopped.load();
}

void IndexingPipeline::Run::read_policy() {
    std::optional<std::string> profile;
    if (auto stored = p_.db_.get_setting(settings::kPerformanceProfile); stored) profile = *stored;
    const bool metal = p_.host_.gpu_usable();
    caption_inline_ = caption_inline(profile, metal, p_.host_.total_ram_mb());
    const bool lite = profile && *profile == "lite";
    if (!metal && !lite)
        VLOG_INFO(kIndexingPipelineLogTarget,
                  "GPU unavailable (CPU fallback): skipping inline AI image captions + LLM summary "
                  "pre-compute during indexing to keep the CPU responsive");
    if (!caption_inline_)
        VLOG_INFO(kIndexingPipelineLogTarget,
                  "Image captioning disabled for this run (Lite tier or CPU fallback)");

    semantic_ = semantic_indexing_enabled(p_.db_);
    if (semantic_) {
        VLOG_INFO(
            kIndexingPipelineLogTarget,
            "Keyword-first: deferring semantic embedding to a background backfill \xE2\x80\x94 "
            "keyword + filename search work immediately, semantic fills in after "
            "(accelerator_usable={}, metal={})",
            metal, true);
    } else {
        VLOG_INFO(kIndexingPipelineLogTarget,
                  "Semantic indexing disabled: keyword-only, no embeddings will be generated");
    }

    // A failed read gives no rows, silently: every file is then read and written again.
    if (existing_read_) existing_ = std::move(existing_read_).value();
    if (!existing_.empty())
        VLOG_INFO(kIndexingPipelineLogTarget, "Found {} already-indexed files, will skip unchanged",
                  existing_.size());
}

IndexingPipeline::Run::Ending IndexingPipeline::Run::wait_while_paused() {
    VLOG_INFO(kIndexingPipelineLogTarget, "Indexing paused at {}/{}", processed_, files_total_);
    // Saved before the wait because a pause has no time limit, and what the stores hold should be
    // on disk meanwhile.
    p_.save_vectors();
    send(ProgressStage::Paused, 0.0f, std::nullopt, 0);
    while (state() == kIndexingPaused) std::this_thread::sleep_for(p_.host_.periods.pause_poll);
    // The wait ends on any state but paused; only a stop ends the run, anything else resumes it
    // with the file that was next.
    if (state() == kIndexingStopped) return Ending::StopWhilePaused;
    send(ProgressStage::Extracting, 0.0f, "Resuming...", 0);
    return Ending::None;
}

// On success out is filled; on Failed and TaskFailed the reason is put in failure. A timeout
// leaves failure empty, and process_file words it.
IndexingPipeline::Run::Extraction IndexingPipeline::Run::extract(const scope::FileInfo& file,
                                                                 const std::string& path_text,
                                                                 extract::ExtractedContent& out,
                                                                 std::string& failure) {
    const std::filesystem::path path(file.path);
    if (file.name_only) {
        // Never opened: the record is built from the name alone.
        out = extract::name_only(path);
        return Extraction::Content;
    }
    const RunPeriods& periods = p_.host_.periods;
    // A pause does not interrupt this wait: the file in hand is finished and the pause takes
    // effect before the next one.
    BoundedExtraction run =
        extract_bounded(p_.runtime_, p_.host_.extractor, path, periods.extraction_limit,
                        periods.yield_slice, [this] { return state() == kIndexingStopped; });
    switch (run.end) {
        case BoundedExtraction::End::Content:
            out = std::move(run.content);
            return Extraction::Content;
        case BoundedExtraction::End::TimedOut:
            VLOG_WARN(
                kIndexingPipelineLogTarget,
                "Extraction timed out after {}s for {} \xE2\x80\x94 skipping",
                std::chrono::duration_cast<std::chrono::seconds>(periods.extraction_limit).count(),
                path_text);
            return Extraction::TimedOut;
        case BoundedExtraction::End::Stopped:
            return Extraction::Stopped;
        case BoundedExtraction::End::Failed:
            failure = std::move(run.failure);
            VLOG_WARN(kIndexingPipelineLogTarget, "Failed to extract from {}: {}", path_text,
                      failure);
            return Extraction::Failed;
        case BoundedExtraction::End::TaskFailed:
            failure = std::move(run.failure);
            VLOG_WARN(kIndexingPipelineLogTarget, "Extraction task panicked for {}: {}", path_text,
                      failure);
            return Extraction::TaskFailed;
    }
    return Extraction::Failed;
}

// Takes one file from the checks that may end the run, through the hash comparison, to the
// committed row. Each path that goes on to the next file raises processed_ exactly once, which
// progress, statistics and the estimate rely on; a path that ends the run leaves it alone.
IndexingPipeline::Run::Ending IndexingPipeline::Run::process_file(const scope::FileInfo& file,
                                                                  HashAhead& hashes, size_t index) {
    if (state() == kIndexingStopped) return Ending::Stop;
    if (state() == kIndexingPaused) {
        if (Ending e = wait_while_paused(); e != Ending::None) return e;
    }

    // The answer is reused for one period, so the end of the allowed hours is noticed between
    // files and up to about one period late.
    if (!hours_checked_at_ || now() - *hours_checked_at_ >= p_.host_.periods.active_hours_recheck) {
        hours_allowed_ = is_folder_allowed_now(p_.db_, root_, *p_.host_.clock);
        hours_checked_at_ = now();
    }
    if (!hours_allowed_) return Ending::ActiveHours;

    // Called for passed-over files too, so that the recognition helper follows the loop and not
    // only the indexed files.
    if (ocr_ahead_ != nullptr) ocr_ahead_->reach(index);
    // Starts before the hash is taken, so a wait for it counts as part of the file's time, whereas
    // a pause above does not.
    const Mono started = now();
    const std::filesystem::path path(file.path);
    const std::string name = file_name_text(path);
    const std::string extension = extension_as_written(name);
    const std::string path_text = utf8_lossy(file.path);

    const std::optional<std::string> hash = hashes.take(index);
    const std::optional<size_t> known = existing_.find(path_text);
    const bool has_row = known.has_value();
    // Needs both a row and a hash: a file that could not be hashed is extracted on each run. The
    // early return also leaves durations_ alone, so quick skips do not pull the median towards
    // zero.
    if (has_row && hash && existing_.state(*known).content_hash == std::string_view(*hash)) {
        ++processed_;
        ++skipped_;
        return Ending::None;
    }

    float rate = 0.0f;
    uint64_t estimate = 0;
    if (durations_.size() >= kMinDurationsForRate) {
        std::vector<double> sorted(durations_.begin(), durations_.end());
        std::sort(sorted.begin(), sorted.end());
        // With 20 durations this is the element at index 10, the upper of the middle two. A median
        // keeps a few very slow files from distorting the rate.
        const double median = sorted[sorted.size() / 2];
        if (median > 0) {
            rate = static_cast<float>(1.0 / median);
            // A median of 0.5 s with 100 files left gives 2 files per second and 50 s. The
            // subtraction cannot wrap, as the file in hand is not counted in processed_ yet.
            estimate = saturating_u64(median * static_cast<double>(files_total_ - processed_));
        }
    }
    send(ProgressStage::Extracting, rate, name, estimate);

    extract::ExtractedContent content;
    std::string failure;
    bool unreadable = false;
    switch (extract(file, path_text, content, failure)) {
        case Extraction::Content:
            break;
        case Extraction::Stopped:
            // The file is neither counted nor written, so a later run meets it as this one did.
            return Ending::Stop;
        case Extraction::TimedOut:
            failure = fmt::format(
                "Extraction timed out after {}s",
                std::chrono::duration_cast<std::chrono::seconds>(p_.host_.periods.extraction_limit)
                    .count());
            [[fallthrough]];
        case Extraction::TaskFailed:
        case Extraction::Failed:
            ++unreadable_;
            // A row the file had is kept as it is (its old hash makes the next run try again).
            // A new file gets a row by its name with the reason, under the hash of the bytes
            // that failed, so that it stays findable and the next run passes over it until
            // the file changes.
            if (has_row) {
                ++processed_;
                return Ending::None;
            }
            content = unreadable_content(path, failure);
            unreadable = true;
            break;
    }

    std::string text = std::move(content.text);
    Json metadata = content.metadata && content.metadata->is_object() ? std::move(*content.metadata)
                                                                      : Json::object();
    // Fetched for each file, so a model loaded or dropped during the run counts from the next file
    // on. The shared pointer must live as long as tools, which is given only a raw pointer.
    const std::shared_ptr<const ImageCaptioner> captioner = p_.model_slots_.image_captioner();
    RunImageInput image{path,
                        name,
                        extension,
                        file.name_only || unreadable,
                        caption_inline_,
                        scope_ != scope::WalkScope::Picked};
    RunImageTools tools{captioner.get(), p_.host_.ocr, p_.host_.diagnostics};
    if (ocr_ahead_ != nullptr && is_image_extension(extension)) {
        tools.ocr = [this, index](const std::filesystem::path& p) -> Result<std::string> {
            // No result for this index, for instance because the file has a row and was never
            // queued, means recognising it now, on demand.
            if (auto made = ocr_ahead_->take(index)) return std::move(*made);
            return p_.host_.ocr(p);
        };
    }
    // True is counted as a caption left for later; complete() starts the caption back-fill only
    // when the count is above 0.
    if (enrich_in_run(image, tools, text, metadata)) ++deferred_captions_;
    const std::string metadata_text = dump_json(extract::sorted_keys(std::move(metadata)));

    // A file without text gets a row without chunks under its hash: the text a file that had a
    // row no longer has is not found any more, and the next run passes over the unchanged file
    // instead of extracting it again.
    const bool empty = extract::trim_white_space(text).empty();
    const std::string indexed_at = format_rfc3339(p_.host_.clock->now());
    std::vector<ChunkRecord> rows;
    if (!empty) rows = chunk_rows(text, indexed_at);

    FileRecord record;
    record.path = path_text;
    record.filename = name;
    record.extension = extension;
    record.size_bytes = static_cast<int64_t>(file.size);
    record.modified_at = file.modified ? format_rfc3339(*file.modified) : indexed_at;
    record.indexed_at = indexed_at;
    // Taken before the extraction. If the file changed in between, the row keeps the older hash
    // and the next run, finding another, reads the file again.
    record.content_hash = hash;
    record.chunk_count = static_cast<int64_t>(rows.size());
    record.metadata_json = metadata_text;

    // The write holds the path, so a re-index of the same file cannot interleave with it.
    std::optional<PathWriteLocks::Guard> held;
    held.emplace(*p_.host_.write_locks, path_text);
    std::optional<int64_t> old_id;
    // Must be read before the insert, after which the path leads to the new row and the id whose
    // vectors have to go is lost.
    if (auto old = p_.db_.get_file_by_path(path_text); old && *old) old_id = (*old)->id;
    auto inserted = p_.db_.insert_file_with_chunks(record, rows);
    if (!inserted) {
        VLOG_WARN(kIndexingPipelineLogTarget, "Failed to insert file record for {}: {}", name,
                  inserted.error().message());
        // The vectors of an existing row are left as they are; the file counts as processed but
        // not towards statistics, durations or a heal.
        ++processed_;
        return Ending::None;
    }
    const int64_t new_id = *inserted;
    // Vectors of the replaced row and any under the new id are dropped once the new row is
    // committed; the stores are locked one after the other, one edit each.
    if (old_id) {
        p_.vector_store_.lock()->remove_file(*old_id);
        p_.clip_vector_store_.lock()->remove_file(*old_id);
    }
    p_.vector_store_.lock()->remove_file(new_id);
    // Released before the yield below, so that a re-index of this file need not wait while the run
    // sleeps.
    held.reset();
    if (!has_row) ++new_files_;

    chunks_created_ += rows.size();
    if (semantic_ && !rows.empty()) ++since_heal_;

    if (is_image_extension(extension) && !file.name_only && !unreadable)
        p_.host_.diagnostics(fmt::format("[Vantorel] Image file detected: {} (ext: {}, clip: {})",
                                         name, extension,
                                         p_.model_slots_.clip_embedder() != nullptr));

    ++processed_;
    ++since_statistics_;
    // Taken before the yield: the sleep is derived from this duration and must not enter the rate.
    const Mono finished = now();
    durations_.push_back(seconds_between(started, finished));
    if (durations_.size() > kKeptDurations) durations_.pop_front();

    yield_after(finished - started);
    after_file();
    return Ending::None;
}

void IndexingPipeline::Run::yield_after(std::chrono::nanoseconds duration) {
    std::chrono::nanoseconds left =
        resource_governor::extract_yield(duration, p_.host_.extraction_factor());
    const std::chrono::nanoseconds slice = p_.host_.periods.yield_slice;
    // Sleeps in slices so that a pause or stop cuts the yield short: 250 ms with a slice of 100 ms
    // become 100, 100 and 50.
    while (left > std::chrono::nanoseconds::zero() && state() == kIndexingRunning) {
        const auto step = std::min(left, slice);
        std::this_thread::sleep_for(step);
        left -= step;
    }
}

void IndexingPipeline::Run::after_file() {
    if (since_statistics_ >= kFilesPerStatistics) {
        write_statistics();
        since_statistics_ = 0;
        // Looked at only at every hundredth indexed file, so this save can come later than its
        // period but not more often than once per hundred files.
        if (now() - last_save_ >= p_.host_.periods.vector_save) {
            p_.save_vectors();
            last_save_ = now();
        }
    }
    // Either limit starts a heal, but the time limit needs at least one file with chunks: after a
    // long stretch of files without text nothing starts.
    if (semantic_ && since_heal_ > 0 &&
        (since_heal_ >= kFilesPerMidRunHeal ||
         now() - last_heal_ >= p_.host_.periods.mid_run_heal)) {
        // Reset even when no embedder is loaded, so the next try waits for a full count or period
        // again.
        since_heal_ = 0;
        last_heal_ = now();
        if (auto embedder = p_.model_slots_.embedder())
            p_.host_.jobs->start_text_heal(
                {HealTrigger::MidRun, p_.db_, embedder, p_.vector_store_});
    }
}

void IndexingPipeline::Run::finish(Ending ending) {
    switch (ending) {
        case Ending::Stop:
            VLOG_INFO(kIndexingPipelineLogTarget, "Indexing stopped by user at {}/{}", processed_,
                      files_total_);
            [[fallthrough]];
        case Ending::StopWhilePaused:
            p_.save_vectors();
            write_statistics();
            send(ProgressStage::Stopped, 0.0f, std::nullopt, 0);
            return;
        case Ending::ActiveHours:
            VLOG_INFO(kIndexingPipelineLogTarget, "Indexing paused at {}/{} (outside active hours)",
                      processed_, files_total_);
            p_.save_vectors();
            write_statistics();
            // Unlike a user's pause, this one does not wait: the run ends here, and the pause
            // reason and the flag below tell the two apart.
            send(ProgressStage::Paused, 0.0f, "Outside active hours", 0, "Outside active hours");
            control_.ended_by_active_hours->store(1);
            return;
        case Ending::None:
            return;
    }
}

void IndexingPipeline::Run::complete() {
    write_statistics();
    // Saved before the jobs below start to change the stores.
    p_.save_vectors();
    // Counts from the loop start, so the logged time leaves out the walk that the summary's
    // seconds include.
    const double elapsed = seconds_between(loop_start_, now());
    send(ProgressStage::Complete, 0.0f, std::nullopt, 0);

    const std::shared_ptr<const TextEmbedder> embedder = p_.model_slots_.embedder();
    const std::shared_ptr<const ImageEmbedder> clip = p_.model_slots_.clip_embedder();
    RunJobs& jobs = *p_.host_.jobs;
    if (semantic_) {
        // Lowered before the jobs start, so that a cancel left from earlier does not meet them.
        control_.backfill_cancel->store(false);
        if (embedder)
            jobs.start_text_heal({HealTrigger::EndOfRun, p_.db_, embedder, p_.vector_store_});
        if (clip) jobs.start_clip_backfill({p_.db_, clip, p_.clip_vector_store_});
    }
    // Independent of semantic_: the back-fill for deferred captions is started even with semantic
    // indexing off.
    if (deferred_captions_ > 0) {
        VLOG_INFO(kIndexingPipelineLogTarget,
                  "[caption-heal] {} image(s) deferred their caption; backfill starts now",
                  deferred_captions_);
        jobs.start_caption_backfill({p_.model_slots_.image_captioner(), clip, p_.clip_vector_store_,
                                     caption_inline_, p_.db_, p_.vector_store_, embedder});
    }
    VLOG_INFO(kIndexingPipelineLogTarget,
              "Indexing complete: {} files ({} skipped), {} chunks, {} embeddings in {:.1f}s",
              processed_, skipped_, chunks_created_, 0, elapsed);
}

RunSummary IndexingPipeline::index_directory(const std::string& root,
                                             const IndexingControl& control,
                                             const ProgressCallback& on_progress,
                                             std::stop_token task_stop) {
    // Declared before run, so run_active stays raised until the Run is gone. The jobs started in
    // complete() are therefore requested while it is still set, and the understand pass sends
    // nothing until this returns.
    RunActiveGuard active(activity());
    Run run(*this, root, control, on_progress, std::move(task_stop));
    run.execute();
    return run.summary();
}

}  // namespace vantorel::indexer
