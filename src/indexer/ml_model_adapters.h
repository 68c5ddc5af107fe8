// The indexer's model faces over the real ml handles. Each adapter holds a copy of its handle
// (copies share the loaded model), so it is as cheap to share as the handle; calls block the
// caller and are serialised by the handle's own lock. Any thread.
#pragma once

#include <memory>
#include <string>

#include "indexer/model_interfaces.h"
#include "ml/clip_embedder.h"
#include "ml/embedder.h"
#include "ml/moondream_captioner.h"

namespace vantorel::indexer {

// `identity` as TextEmbedder::identity reads it (empty: unknown).
std::shared_ptr<const TextEmbedder> text_embedder_of(ml::EmbedderHandle handle,
                                                     std::string identity = {});
std::shared_ptr<const ImageEmbedder> image_embedder_of(ml::ClipEmbedderHandle handle);
std::shared_ptr<const ImageCaptioner> image_captioner_of(ml::MoondreamCaptionerHandle handle);

}  // namespace vantorel::indexer
