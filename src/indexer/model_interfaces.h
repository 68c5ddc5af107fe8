// The narrow faces through which the indexer reaches its three optional models: a text
// embedder (passages to vectors), an image-text embedder (an image to a vector) and an image
// captioner (an image to a sentence). The real ones wrap the ml handles (ml_model_adapters.h);
// tests hand in fakes. Implementations are shared through std::shared_ptr and must accept
// calls from several threads at once (the ml handles serialise on their own locks).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "ml/compute_device.h"

namespace vantorel::indexer {

class TextEmbedder {
  public:
    virtual ~TextEmbedder() = default;
    // One vector per text, in order; blocks the caller.
    virtual Result<std::vector<std::vector<float>>> embed_texts(
        std::span<const std::string> texts) const = 0;
    virtual size_t dimension() const = 0;
    // The device the model runs on; a model that knows none reports the CPU with the CPU's
    // batch size.
    virtual ml::DeviceInfo device_info() const {
        return ml::DeviceInfo{"cpu", std::nullopt, 8, false, true, ml::GpuStatus::CudaError};
    }
    // Who makes this model's vectors: "default:" and the hub repository, or "custom:" and the
    // model's canonical folder. Empty when unknown: such a model never replaces stored vectors.
    virtual std::string identity() const { return {}; }
};

// What the idle unloader and the app-mode switch see of a model that may leave memory while
// its handle stays in place (the next use loads it again). A model that cannot be unloaded
// keeps these defaults: no idle time, and an unload that changes nothing.
class UnloadableModel {
  public:
    virtual ~UnloadableModel() = default;
    // Time since the last use; nothing while no model is loaded or before any use.
    virtual std::optional<std::chrono::steady_clock::duration> idle_duration() const {
        return std::nullopt;
    }
    // Drops the loaded model, after the call in progress (if any) ends.
    virtual void unload() const {}
};

class ImageEmbedder : public UnloadableModel {
  public:
    // The image's vector; blocks the caller.
    virtual Result<std::vector<float>> embed_image(const std::filesystem::path& image) const = 0;
};

class ImageCaptioner : public UnloadableModel {
  public:
    // One cleaned sentence about the image; blocks the caller.
    virtual Result<std::string> caption(const std::filesystem::path& image) const = 0;
};

}  // namespace vantorel::indexer
