#include "ml/shared_vector_store.h"

namespace vantorel::ml {

Status SharedVectorStore::save(const DatabaseKey& key) const {
    std::string plaintext;
    size_t count = 0;
    uint64_t sequence = 0;
    std::chrono::nanoseconds hold{0};
    {
        FifoGuard<VectorStore> store = lock();
        const auto locked_at = std::chrono::steady_clock::now();
        plaintext = store->serialize();
        count = store->entries.size();
        note_count(count);
        sequence = ++saves_->next_sequence;
        hold = std::chrono::steady_clock::now() - locked_at;
    }

    std::lock_guard save_lock(saves_->mutex);
    if (sequence <= saves_->written_sequence) return {};
    VANTOREL_TRY(write_vector_file(path(), std::move(plaintext), count, key));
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
