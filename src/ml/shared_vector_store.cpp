#include "ml/shared_vector_store.h"

namespace vantorel::ml {

Status SharedVectorStore::save(const DatabaseKey& key) const {
    std::optional<VectorFileImage> image;
    uint64_t sequence = 0;
    std::chrono::nanoseconds hold{0};
    {
        FifoGuard<VectorStore> store = lock();
        const auto locked_at = std::chrono::steady_clock::now();
        VANTOREL_ASSIGN_OR_RETURN(VectorFileImage made, VectorFileImage::of(*store));
        image.emplace(std::move(made));
        note_count(image->entry_count());
        sequence = ++saves_->next_sequence;
        hold = std::chrono::steady_clock::now() - locked_at;
    }

    std::lock_guard save_lock(saves_->mutex);
    if (sequence <= saves_->written_sequence) return {};
    VANTOREL_TRY(std::move(*image).write(path(), key));
    saves_->written_sequence = sequence;
    ++saves_->figures.written;
    saves_->figures.last_lock_hold = hold;
    return {};
}

SharedVectorStore::SaveFigures SharedVectorStore::save_figures() const {
    std::lock_guard save_lock(saves_->mutex);
    return saves_->figures;
}

}  // namespace vantorel::ml
