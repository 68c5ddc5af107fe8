/*
 * Fills a set of constructors that load the real models. Those that load at once follow one path:
 * a creating call whose error returns early, a shared handle around the result, and adapters that
 * give the indexer its face and, for the embedders, the search engine its query face. Builds that
 * may download bind the caller's stop token to the source. A second function completes a partial
 * set from another.
 */
#include "commands/model_constructors.h"

#include <utility>

#include "indexer/ml_model_adapters.h"
#include "indexer/text_vector_identity.h"
#include "ml/clip_embedder.h"
#include "ml/embedder.h"
#include "ml/moondream_captioner.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// The embedder is moved into one handle and both faces are made from it, so indexing and queries
// run on the same model and the weights are not loaded twice.
LoadedEmbedder loaded_text(ml::Embedder e, std::string identity) {
    ml::EmbedderHandle handle(std::move(e));
    return LoadedEmbedder{indexer::text_embedder_of(handle, std::move(identity)),
                          std::make_shared<search::TextQueryEmbedder>(handle)};
}

}  // namespace

ModelConstructors hub_model_constructors(const ml::ModelSource& source) {
    ModelConstructors c;
    c.embedder = [source](const fs::path& models, bool force_cpu,
                          std::stop_token stop) -> Result<LoadedEmbedder> {
        VANTOREL_ASSIGN_OR_RETURN(
            ml::Embedder e,
            ml::Embedder::create_with(source.with_stop(std::move(stop)), models, force_cpu));
        return loaded_text(std::move(e), indexer::default_embedder_identity());
    };
    // Only the lane is captured, and the stop token stays unnamed because the build from a local
    // folder takes none.
    c.custom_embedder = [lane = source.lane](const fs::path& folder, bool force_cpu,
                                             std::stop_token) -> Result<LoadedEmbedder> {
        VANTOREL_ASSIGN_OR_RETURN(ml::Embedder e,
                                  ml::Embedder::from_directory(folder, force_cpu, lane));
        return loaded_text(std::move(e), indexer::custom_embedder_identity(folder));
    };
    c.clip = [source](const fs::path& models, bool force_cpu,
                      std::stop_token stop) -> Result<LoadedClip> {
        VANTOREL_ASSIGN_OR_RETURN(ml::ClipEmbedder e, ml::ClipEmbedder::create_with(
                                                          source.with_stop(std::move(stop)), models,
                                                          force_cpu, ml::ClipConfig::vit_b_32()));
        ml::ClipEmbedderHandle handle(std::move(e));
        return LoadedClip{indexer::image_embedder_of(handle),
                          std::make_shared<search::ClipQueryEmbedder>(handle)};
    };
    c.captioner =
        [source](const fs::path& models, bool force_cpu,
                 std::stop_token stop) -> Result<std::shared_ptr<const indexer::ImageCaptioner>> {
        VANTOREL_ASSIGN_OR_RETURN(
            ml::MoondreamCaptioner m,
            ml::MoondreamCaptioner::create_with(source.with_stop(std::move(stop)),
                                                ml::MoondreamRepos{}, models, force_cpu));
        return indexer::image_captioner_of(ml::MoondreamCaptionerHandle(std::move(m), source));
    };
    // Returns the captioner itself, not a Result: the handle starts empty and is given folder,
    // flag and source for the later load.
    c.lazy_captioner = [source](const fs::path& models, bool force_cpu) {
        return indexer::image_captioner_of(
            ml::MoondreamCaptionerHandle::empty(models, force_cpu, source));
    };
    return c;
}

// A set with just `clip` filled keeps it and takes the other four from `fallback`; a member empty
// in both stays empty.
ModelConstructors with_defaults(ModelConstructors c, const ModelConstructors& fallback) {
    if (!c.embedder) c.embedder = fallback.embedder;
    if (!c.custom_embedder) c.custom_embedder = fallback.custom_embedder;
    if (!c.clip) c.clip = fallback.clip;
    if (!c.captioner) c.captioner = fallback.captioner;
    if (!c.lazy_captioner) c.lazy_captioner = fallback.lazy_captioner;
    return c;
}

}  // namespace vantorel
