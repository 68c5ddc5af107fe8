// The background jobs a folder run starts: the text-vector heal during and at the end of the
// run, and at its end the image-vector back-fill and the caption back-fill. The run hands
// each start to a `RunJobs` hook, which starts the job as an independent task and returns at
// once; the run never waits for a job. The base class starts nothing. A hook is shared by the
// pipeline and called on the run's thread.
#pragma once

#include <memory>
#include <string_view>

#include "db/database.h"
#include "indexer/model_interfaces.h"
#include "ml/shared_vector_store.h"

namespace vantorel::indexer {

// Why the text-vector heal starts.
// ModelChange: a new text embedder replaced the vectors of another model.
enum class HealTrigger { Boot, MidRun, EndOfRun, ModelChange };
// "boot", "mid-run", "end-of-run", "model-change".
std::string_view heal_trigger_name(HealTrigger trigger);

struct TextHealStart {
    HealTrigger trigger = HealTrigger::MidRun;
    Database db;
    std::shared_ptr<const TextEmbedder> embedder;  // never null
    ml::SharedVectorStore vector_store;            // with its file path
};

struct ClipBackfillStart {
    Database db;
    std::shared_ptr<const ImageEmbedder> clip_embedder;  // never null
    ml::SharedVectorStore clip_vector_store;
};

struct CaptionBackfillStart {
    std::shared_ptr<const ImageCaptioner> captioner;     // may be null
    std::shared_ptr<const ImageEmbedder> clip_embedder;  // may be null
    ml::SharedVectorStore clip_vector_store;
    bool caption_inline = false;
    Database db;
    ml::SharedVectorStore vector_store;
    std::shared_ptr<const TextEmbedder> embedder;  // may be null
};

class RunJobs {
  public:
    virtual ~RunJobs() = default;
    virtual void start_text_heal(const TextHealStart&) {}
    virtual void start_clip_backfill(const ClipBackfillStart&) {}
    virtual void start_caption_backfill(const CaptionBackfillStart&) {}
};

}  // namespace vantorel::indexer
