// The shared handle to one vector store of the process (the text store of "vectors.bin" or the
// image store of "clip_vectors.bin"): the store, the file it is saved to, and the lock every
// reader and writer holds while it touches the store. Copies share the one store; the indexer
// fills it and the search engine reads the same object. Any thread may copy the handle and
// lock it; the lock serves waiters in arrival order.
//
// `save` writes the store to its file holding the store's lock only while it copies the store
// into its plaintext form; encryption and the write follow outside it, so searches and edits
// go on meanwhile. Saves of the one file are serialised by the handle's save lock, and each
// snapshot carries a sequence number taken under the store's lock: a snapshot older than the
// one last written is dropped, so an older save never replaces a newer one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/fifo_mutex.h"
#include "core/result.h"
#include "ml/vector_store.h"
#include "security/database_key.h"

namespace vantorel::ml {

class SharedVectorStore {
  public:
    SharedVectorStore(VectorStore store, std::filesystem::path path)
        : store_(std::move(store)),
          path_(std::make_shared<const std::filesystem::path>(std::move(path))),
          saves_(std::make_shared<SaveState>()) {}

    // The file the store is loaded from and saved to; fixed for the handle's life.
    const std::filesystem::path& path() const { return *path_; }

    // Waits for the store's lock; the store may be read and changed while the guard lives.
    FifoGuard<VectorStore> lock() const { return store_.lock(); }
    // The lock when it is free at once; nothing while another holder has it or waits for it.
    std::optional<FifoGuard<VectorStore>> try_lock() const { return store_.try_lock(); }

    // The number of entries last read under the lock by a save or by note_count; nothing before
    // any. For readers that must not wait for a busy store.
    std::optional<uint64_t> last_count() const {
        const int64_t n = saves_->last_count.load();
        return n < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(n));
    }
    void note_count(uint64_t count) const { saves_->last_count.store(static_cast<int64_t>(count)); }

    // True when both handles share one store.
    bool operator==(const SharedVectorStore& other) const { return store_ == other.store_; }

    // Writes the store, also when it is empty, to path() encrypted under `key`. Returns success
    // without writing when a newer snapshot has been written meanwhile.
    Status save(const DatabaseKey& key) const;

    // How many saves wrote the file, and the time the last one held the store's lock (for
    // the save benchmark and tests).
    struct SaveFigures {
        uint64_t written = 0;
        std::chrono::nanoseconds last_lock_hold{0};
    };
    SaveFigures save_figures() const;

  private:
    struct SaveState {
        std::atomic<uint64_t> next_sequence{0};  // taken while the store's lock is held
        std::atomic<int64_t> last_count{-1};     // entries last read under the lock; -1: none
        std::mutex mutex;                        // the save lock: one writer of the file
        uint64_t written_sequence = 0;           // guarded by mutex: newest snapshot on disk
        SaveFigures figures;                     // guarded by mutex
    };

    FifoShared<VectorStore> store_;
    std::shared_ptr<const std::filesystem::path> path_;  // constant
    std::shared_ptr<SaveState> saves_;
};

}  // namespace vantorel::ml
