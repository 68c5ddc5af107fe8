// `ModelSlots`: the registry of the three optional models indexing uses (the text embedder,
// the image-text embedder and the image captioner). The boot loader and the model commands put
// models in; the folder run, the heal jobs, the sweep, the watcher and the queue worker take
// copies out. One instance is made at start-up; copies share the slots. Each slot has its own
// lock, held only for a copy or a swap and never together with another; the caller uses the
// model it got without any slot lock. Any thread.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "indexer/model_interfaces.h"

namespace vantorel::indexer {

class ModelSlots {
  public:
    ModelSlots() = default;

    // The slot's model, or null while it is empty.
    std::shared_ptr<const TextEmbedder> embedder() const { return text_->get(); }
    std::shared_ptr<const ImageEmbedder> clip_embedder() const { return clip_->get(); }
    std::shared_ptr<const ImageCaptioner> image_captioner() const { return captioner_->get(); }

    // Replaces the slot's model; null empties the slot. The old model is released here.
    void set_embedder(std::shared_ptr<const TextEmbedder> model) { text_->set(std::move(model)); }
    void set_clip_embedder(std::shared_ptr<const ImageEmbedder> model) {
        clip_->set(std::move(model));
    }
    void set_image_captioner(std::shared_ptr<const ImageCaptioner> model) {
        captioner_->set(std::move(model));
    }

  private:
    template <typename T>
    class Slot {
      public:
        std::shared_ptr<const T> get() const {
            std::lock_guard lock(mutex_);
            return model_;
        }
        void set(std::shared_ptr<const T> model) {
            std::shared_ptr<const T> old;
            {
                std::lock_guard lock(mutex_);
                old = std::exchange(model_, std::move(model));
            }
            // `old` is released after the lock, so a model's teardown never blocks a getter.
        }

      private:
        mutable std::mutex mutex_;
        std::shared_ptr<const T> model_;  // guarded by mutex_
    };

    std::shared_ptr<Slot<TextEmbedder>> text_ = std::make_shared<Slot<TextEmbedder>>();
    std::shared_ptr<Slot<ImageEmbedder>> clip_ = std::make_shared<Slot<ImageEmbedder>>();
    std::shared_ptr<Slot<ImageCaptioner>> captioner_ = std::make_shared<Slot<ImageCaptioner>>();
};

}  // namespace vantorel::indexer
