#include "indexer/text_vector_heal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "core/settings_keys.h"
#include "indexer/index_rows.h"
#include "indexer/indexing_pipeline.h"
#include "sched/gpu_permit.h"

namespace vantorel::indexer {

namespace {

struct ChunkText {
    int64_t id = 0;
    int64_t file_id = 0;
    std::string text;
};

// Ends the "understand" phase on every way out of a pass that started it.
class UnderstandGuard {
  public:
    explicit UnderstandGuard(IndexerActivity& activity) : activity_(activity) {}
    void start() { started_ = true; }
    bool started() const { return started_; }
    ~UnderstandGuard() {
        if (!started_) return;
        activity_.understand_active.store(false);
        activity_.emit_understand_progress(true);
    }
    UnderstandGuard(const UnderstandGuard&) = delete;
    UnderstandGuard& operator=(const UnderstandGuard&) = delete;

  private:
    IndexerActivity& activity_;
    bool started_ = false;
};

std::string bool_text(bool b) {
    return b ? "true" : "false";
}

Result<std::vector<int64_t>> page_ids(const Database& db, int64_t after) {
    return db.query_list<int64_t>("SELECT id FROM chunks WHERE id > ? ORDER BY id LIMIT ?",
                                  {after, kHealIdPage}, [](RowReader& r) { return r.i64(); });
}

Result<std::vector<ChunkText>> load_texts(const Database& db, std::span<const int64_t> ids) {
    std::string sql = "SELECT id, file_id, text FROM chunks WHERE id IN (";
    for (size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ", ?";
    const SqlParams params(ids.begin(), ids.end());
    sql += ") ORDER BY id";
    return db.query_list<ChunkText>(sql, params, [](RowReader& r) {
        ChunkText c;
        c.id = r.i64();
        c.file_id = r.i64();
        c.text = r.text();
        return c;
    });
}

class TextHeal {
  public:
    TextHeal(const Database& db, const ml::SharedVectorStore& store,
             const std::shared_ptr<const TextEmbedder>& embedder, HealTrigger trigger,
             const HealHost& host)
        : db_(db),
          store_(store),
          embedder_(embedder),
          trigger_(heal_trigger_name(trigger)),
          mid_run_(trigger == HealTrigger::MidRun),
          env_(host) {}

    TextHealSummary run();

  private:
    struct Pass {
        std::vector<int64_t> held;
        uint64_t total = 0;
        std::chrono::steady_clock::time_point start;
        int64_t last_id = 0;
        uint64_t scanned = 0;
        uint64_t embedded = 0;
        uint64_t since_check = 0;
        // The text store's epoch the pass's model belongs to.
        uint64_t epoch = 0;
        bool cancelled = false;
        bool errored = false;
        // The store was emptied for another model: the pass added nothing after that.
        bool superseded = false;
    };
    enum class Step { Go, Leave };

    void one_pass(Pass& pass, UnderstandGuard& understand);
    void save_unsaved();
    Step embed_rows(Pass& pass, std::span<const ChunkText> rows, UnderstandGuard& understand);
    void publish(const Pass& pass);

    const Database& db_;
    const ml::SharedVectorStore& store_;
    // The model of the current pass: the newest start's, taken before each pass.
    std::shared_ptr<const TextEmbedder> embedder_;
    const std::string trigger_;
    const bool mid_run_;
    const HealEnv env_;
    size_t batch_ = 16;
    TextHealSummary summary_;
    // Vectors were added since this job last saved the store.
    bool unsaved_ = false;
};

TextHealSummary TextHeal::run() {
    IndexerActivity& activity = env_.activity();
    // Recorded before the single-flight check, so that a running heal's next pass uses the
    // model of this start and not the one it was started with.
    activity.set_text_heal_model({embedder_, store_.lock()->epoch});
    InFlightGuard flight(activity.text_heal_in_flight);
    if (!flight.owns()) {
        activity.text_heal_rerun.store(true);
        env_.debug(fmt::format(
            "[heal] text embedding backfill already running; queued a re-run (trigger={})",
            trigger_));
        return summary_;
    }
    env_.info(fmt::format("[heal] text embedding backfill starting (trigger={})", trigger_));
    env_.activity().backfill_heartbeat();
    if (!semantic_indexing_enabled(db_)) {
        env_.info("[heal] semantic indexing is off - skipping the embedding backfill");
        return summary_;
    }
    auto setup = db_.get_setting(settings::kSetupCompleted);
    batch_ = setup && *setup && **setup == "1" ? 64 : 16;
    env_.info(fmt::format("[heal] text embedding backfill running (trigger={}, batch={})", trigger_,
                          batch_));
    summary_.ran = true;

    for (;;) {
        activity.text_heal_rerun.store(false);
        env_.activity().backfill_heartbeat();
        if (env_.cancelled()) break;
        Pass pass;
        IndexerActivity::TextHealModel model = activity.text_heal_model();
        if (model.embedder) embedder_ = std::move(model.embedder);
        pass.epoch = model.store_epoch;
        UnderstandGuard understand(activity);
        one_pass(pass, understand);
        ++summary_.passes;
        summary_.embedded += pass.embedded;
        summary_.scanned += pass.scanned;
        summary_.cancelled = pass.cancelled;
        summary_.errored = pass.errored;
        if (pass.cancelled || pass.errored) break;
        if (activity.text_heal_rerun.load()) continue;
        // Saved while the flag is held, so that two jobs never write the file at once.
        save_unsaved();
        if (!flight.release_or_rerun(activity.text_heal_rerun)) return summary_;
    }
    save_unsaved();
    return summary_;
}

// A pass may leave its save to a later one (a mid-run pass between periodic saves); the job is
// done only once every vector it computed is on disk. A stopped task leaves the save to the
// store's owner, which saves on the way out.
void TextHeal::save_unsaved() {
    if (!unsaved_ || env_.stopped()) return;
    env_.save(store_, "[heal] final save failed: ");
    env_.heal_save_stamp();
    unsaved_ = false;
}

void TextHeal::one_pass(Pass& pass, UnderstandGuard& understand) {
    {
        auto store = store_.lock();
        if (store->epoch != pass.epoch) {
            // Emptied for a model newer than this pass's: that model's start runs the next pass.
            pass.superseded = true;
            env_.info(fmt::format(
                "[heal] the text model changed before the pass began; left to its start "
                "(trigger={})",
                trigger_));
            return;
        }
        // Vectors of another width than the model's can never be compared with its queries:
        // they are dropped and every chunk is embedded again by this pass.
        const uint64_t model_width = embedder_->dimension();
        if (model_width > 0 && store->dimension != model_width) {
            if (!store->entries.empty()) {
                env_.warn(fmt::format(
                    "[heal] the stored vectors are {} wide and the model gives {}: re-embedding",
                    store->dimension, model_width));
                store->entries.clear();
                store->entries.shrink_to_fit();
            }
            store->dimension = model_width;
        }
        pass.held.reserve(store->entries.size());
        for (const ml::VectorEntry& e : store->entries) pass.held.push_back(e.chunk_id);
    }
    std::sort(pass.held.begin(), pass.held.end());
    pass.held.erase(std::unique(pass.held.begin(), pass.held.end()), pass.held.end());
    if (auto total = db_.query_int("SELECT COUNT(*) FROM chunks"); total && *total > 0)
        pass.total = static_cast<uint64_t>(*total);
    pass.start = env_.now();

    for (;;) {
        if (env_.cancelled()) {
            pass.cancelled = true;
            break;
        }
        env_.activity().backfill_heartbeat();
        auto page = page_ids(db_, pass.last_id);
        if (!page) {
            env_.warn(fmt::format("[heal] could not page chunk ids after {}: {}", pass.last_id,
                                  page.error().message()));
            pass.errored = true;
            break;
        }
        if (page->empty()) break;
        pass.last_id = page->back();
        pass.scanned += page->size();
        std::vector<int64_t> missing;
        for (int64_t id : *page)
            if (!std::binary_search(pass.held.begin(), pass.held.end(), id)) missing.push_back(id);
        if (missing.empty()) continue;

        if (!understand.started()) {
            env_.warn(fmt::format(
                "[heal] chunks without an embedding found - re-embedding from stored text "
                "(trigger={}, batch={})",
                trigger_, batch_));
            IndexerActivity& activity = env_.activity();
            activity.understand_done.store(std::min<uint64_t>(pass.total, pass.held.size()));
            activity.understand_total.store(pass.total);
            activity.understand_eta_secs.store(0);
            activity.understand_active.store(true);
            activity.emit_understand_progress(true);
            understand.start();
        }
        Step step = Step::Go;
        for (size_t at = 0; at < missing.size() && step == Step::Go; at += kHealTextGroup) {
            const size_t n = std::min(kHealTextGroup, missing.size() - at);
            auto rows = load_texts(db_, std::span<const int64_t>(missing).subspan(at, n));
            if (!rows) {
                env_.warn(
                    fmt::format("[heal] could not load chunk text: {}", rows.error().message()));
                pass.errored = true;
                step = Step::Leave;
                break;
            }
            step = embed_rows(pass, *rows, understand);
        }
        if (step == Step::Leave) break;
    }

    if (!pass.cancelled && pass.embedded > 0 && (!mid_run_ || env_.heal_save_due())) {
        env_.save(store_, "[heal] final save failed: ");
        env_.heal_save_stamp();
        unsaved_ = false;
    }
    if (pass.embedded > 0 || pass.cancelled || pass.errored) {
        env_.warn(fmt::format(
            "[heal] pass complete - {} chunks re-embedded ({} scanned, trigger={}, cancelled={}, "
            "errored={})",
            pass.embedded, pass.scanned, trigger_, bool_text(pass.cancelled),
            bool_text(pass.errored)));
    } else {
        env_.info(fmt::format("[heal] nothing to re-embed ({} chunks checked, trigger={})",
                              pass.scanned, trigger_));
    }
}

TextHeal::Step TextHeal::embed_rows(Pass& pass, std::span<const ChunkText> rows,
                                    UnderstandGuard& understand) {
    for (size_t at = 0; at < rows.size(); at += batch_) {
        if (env_.cancelled()) {
            pass.cancelled = true;
            return Step::Leave;
        }
        const std::span<const ChunkText> batch =
            rows.subspan(at, std::min(batch_, rows.size() - at));
        const auto batch_start = env_.now();
        std::vector<std::string> texts;
        texts.reserve(batch.size());
        for (const ChunkText& c : batch) texts.push_back(c.text);

        Result<std::vector<std::vector<float>>> vectors = make_error("stopped");
        {
            std::optional<gpu::BackgroundGpuPermit> permit =
                gpu::background_gpu_permit(env_.host().stop);
            if (!permit) {
                pass.cancelled = true;
                return Step::Leave;
            }
            vectors = embedder_->embed_texts(std::span<const std::string>(texts));
        }
        ++summary_.batches;
        if (!vectors) {
            env_.warn(fmt::format(
                "[heal] embed batch failed after {} chunks: {} - aborting (next trigger retries)",
                pass.embedded, vectors.error().message()));
            pass.errored = true;
            return Step::Leave;
        }
        {
            auto store = store_.lock();
            if (env_.cancelled()) {
                pass.cancelled = true;
                return Step::Leave;
            }
            if (store->epoch != pass.epoch) {
                // Another model replaced this pass's while the batch was embedded.
                pass.superseded = true;
                env_.info(fmt::format(
                    "[heal] the text model changed during the pass after {} chunks; its "
                    "vectors are dropped (trigger={})",
                    pass.embedded, trigger_));
                return Step::Leave;
            }
            std::vector<ml::VectorEntry> entries;
            for (size_t i = 0; i < batch.size() && i < vectors->size(); ++i)
                entries.push_back({batch[i].id, batch[i].file_id, std::move((*vectors)[i])});
            // A re-index may have stored some of these chunks' vectors during the pass.
            if (auto added = append_unheld(*store, std::move(entries)); !added) {
                env_.warn(
                    fmt::format("[heal] embed batch not stored after {} chunks: {} - "
                                "aborting (next trigger retries)",
                                pass.embedded, added.error().message()));
                pass.errored = true;
                return Step::Leave;
            }
            unsaved_ = true;
        }
        pass.embedded += batch.size();
        pass.since_check += batch.size();
        env_.activity().backfill_heartbeat();
        if (understand.started()) publish(pass);

        if (pass.since_check >= kHealSaveCheckEvery && !env_.cancelled()) {
            pass.since_check = 0;
            env_.info(fmt::format("[heal] {} chunks re-embedded so far ({} scanned)", pass.embedded,
                                  pass.scanned));
            if (env_.heal_save_due()) {
                env_.save(store_, "[heal] periodic save failed: ");
                unsaved_ = false;
            }
        }
        env_.sleep(embed_pause(env_.now() - batch_start, env_.yield_factor()));
    }
    return Step::Go;
}

void TextHeal::publish(const Pass& pass) {
    const uint64_t done = pass.held.size() + pass.embedded;
    uint64_t eta = 0;
    const double secs = std::chrono::duration<double>(env_.now() - pass.start).count();
    if (done < pass.total && pass.embedded >= 32 && secs >= 2.0) {
        const double rate = static_cast<double>(pass.embedded) / secs;
        if (rate > 0)
            eta =
                static_cast<uint64_t>(std::llround(static_cast<double>(pass.total - done) / rate));
    }
    IndexerActivity& activity = env_.activity();
    activity.understand_done.store(std::min(activity.understand_total.load(), done));
    activity.understand_eta_secs.store(eta);
    activity.emit_understand_progress(false);
}

}  // namespace

TextHealSummary heal_missing_embeddings_triggered(
    const Database& db, const ml::SharedVectorStore& vector_store,
    const std::shared_ptr<const TextEmbedder>& embedder, HealTrigger trigger,
    const HealHost& host) {
    return TextHeal(db, vector_store, embedder, trigger, host).run();
}

}  // namespace vantorel::indexer
