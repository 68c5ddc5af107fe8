// The model constructors: the functions that build the text embedder (the default hub model or
// a model folder), the image-text embedder and the captioner, each in the forms its users take.
// The boot loader and the model commands build through one set, which the application handle
// carries; tests hand in fakes that succeed, fail, throw or block. Each constructor blocks (its
// callers run it on the blocking pool), passes the model-load lane, and takes the stop token
// that ends its download. The set is built once and only read afterwards, from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/result.h"
#include "indexer/model_interfaces.h"
#include "ml/model_source.h"
#include "search/query_embedder.h"

namespace vantorel {

// A loaded model in the forms its users take: the indexer's face (slots, jobs, watcher) and,
// for the embedders, the search engine's query face.
struct LoadedEmbedder {
    std::shared_ptr<const indexer::TextEmbedder> model;
    std::shared_ptr<const search::QueryEmbedder> query;
};
struct LoadedClip {
    std::shared_ptr<const indexer::ImageEmbedder> model;
    std::shared_ptr<const search::QueryEmbedder> query;
};

// Takes the `models` folder and the force-CPU flag. An exception counts as a panic of the load.
template <typename T>
using ModelConstructor =
    std::function<Result<T>(const std::filesystem::path& models, bool force_cpu, std::stop_token)>;

struct ModelConstructors {
    ModelConstructor<LoadedEmbedder> embedder;  // the default model
    // A model folder the user chose (config, tokenizer and weights); the first argument is
    // that folder.
    ModelConstructor<LoadedEmbedder> custom_embedder;
    ModelConstructor<LoadedClip> clip;
    ModelConstructor<std::shared_ptr<const indexer::ImageCaptioner>> captioner;
    // A captioner with no model loaded, which loads it on its first caption.
    std::function<std::shared_ptr<const indexer::ImageCaptioner>(const std::filesystem::path&,
                                                                 bool force_cpu)>
        lazy_captioner;
};

// The real models through `source` (its hub cell, download progress events and model-load
// lane); the custom folder loads under the source's lane too.
ModelConstructors hub_model_constructors(const ml::ModelSource& source);

// `c` with each empty member taken from `fallback`.
ModelConstructors with_defaults(ModelConstructors c, const ModelConstructors& fallback);

}  // namespace vantorel
