/*
 * Puts the indexer's three model interfaces in front of the ml handles: each class owns one handle
 * and forwards the virtual calls to it, passing results and errors back unchanged. The classes are
 * private to this unit, so other code gets them through the three factories at the end, as shared
 * pointers to const interfaces. That is why each override is const, even the one that unloads a
 * model.
 */
#include "indexer/ml_model_adapters.h"

#include <utility>

namespace vantorel::indexer {

namespace {

class HandleTextEmbedder final : public TextEmbedder {
  public:
    // The identity is fixed here and returned as given; the handle is never asked for it.
    HandleTextEmbedder(ml::EmbedderHandle handle, std::string identity)
        : handle_(std::move(handle)), identity_(std::move(identity)) {}
    Result<std::vector<std::vector<float>>> embed_texts(
        std::span<const std::string> texts) const override {
        return handle_.embed_batch(texts);
    }
    size_t dimension() const override { return handle_.dimension(); }
    // Replaces the interface's default, which would report the CPU with a batch size of 8 whatever
    // device the handle uses.
    ml::DeviceInfo device_info() const override { return handle_.device_info(); }
    std::string identity() const override { return identity_; }

  private:
    ml::EmbedderHandle handle_;
    std::string identity_;
};

class HandleImageEmbedder final : public ImageEmbedder {
  public:
    explicit HandleImageEmbedder(ml::ClipEmbedderHandle handle) : handle_(std::move(handle)) {}
    Result<std::vector<float>> embed_image(const std::filesystem::path& image) const override {
        return handle_.embed_image(image);
    }
    // Both this and `unload` must be overridden: with the inherited defaults the model would
    // report no idle time and an unload would do nothing.
    std::optional<std::chrono::steady_clock::duration> idle_duration() const override {
        return handle_.idle_duration();
    }
    void unload() const override { handle_.unload(); }

  private:
    ml::ClipEmbedderHandle handle_;
};

class HandleImageCaptioner final : public ImageCaptioner {
  public:
    explicit HandleImageCaptioner(ml::MoondreamCaptionerHandle handle)
        : handle_(std::move(handle)) {}
    Result<std::string> caption(const std::filesystem::path& image) const override {
        return handle_.caption(image);
    }
    std::optional<std::chrono::steady_clock::duration> idle_duration() const override {
        return handle_.idle_duration();
    }
    void unload() const override { handle_.unload(); }

  private:
    ml::MoondreamCaptionerHandle handle_;
};

}  // namespace

std::shared_ptr<const TextEmbedder> text_embedder_of(ml::EmbedderHandle handle,
                                                     std::string identity) {
    return std::make_shared<HandleTextEmbedder>(std::move(handle), std::move(identity));
}

std::shared_ptr<const ImageEmbedder> image_embedder_of(ml::ClipEmbedderHandle handle) {
    return std::make_shared<HandleImageEmbedder>(std::move(handle));
}

std::shared_ptr<const ImageCaptioner> image_captioner_of(ml::MoondreamCaptionerHandle handle) {
    return std::make_shared<HandleImageCaptioner>(std::move(handle));
}

}  // namespace vantorel::indexer
