// The narrow faces through which the indexer reaches its three optional models: a text
// embedder (passages to vectors), an image-text embedder (an image to a vector) and an image
// captioner (an image to a sentence). The real ones wrap the ml handles (ml_model_adapters.h);
// tests hand in fakes. Implementations are shared through std::shared_ptr and must accept
// calls from several threads at once (the ml handles serialise on their own locks).
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace vantorel::indexer {

class TextEmbedder {
  public:
    virtual ~TextEmbedder() = default;
    // One vector per text, in order; blocks the caller.
    virtual Result<std::vector<std::vector<float>>> embed_texts(
        std::span<const std::string> texts) const = 0;
    virtual size_t dimension() const = 0;
};

class ImageEmbedder {
  public:
    virtual ~ImageEmbedder() = default;
    // The image's vector; blocks the caller.
    virtual Result<std::vector<float>> embed_image(const std::filesystem::path& image) const = 0;
};

class ImageCaptioner {
  public:
    virtual ~ImageCaptioner() = default;
    // One cleaned sentence about the image; blocks the caller.
    virtual Result<std::string> caption(const std::filesystem::path& image) const = 0;
};

}  // namespace vantorel::indexer
