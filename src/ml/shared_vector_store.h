// The shared handle to one vector store of the process (the text store of "vectors.bin" or the
// image store of "clip_vectors.bin"): the store, the file it is saved to, and the lock every
// reader and writer holds while it touches the store. Copies share the one store; the indexer
// fills it and the search engine reads the same object. Any thread may copy the handle and
// lock it; the lock serves waiters in arrival order.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "core/fifo_mutex.h"
#include "ml/vector_store.h"

namespace vantorel::ml {

class SharedVectorStore {
  public:
    SharedVectorStore(VectorStore store, std::filesystem::path path)
        : store_(std::move(store)),
          path_(std::make_shared<const std::filesystem::path>(std::move(path))) {}

    // The file the store is loaded from and saved to; fixed for the handle's life.
    const std::filesystem::path& path() const { return *path_; }

    // Waits for the store's lock; the store may be read and changed while the guard lives.
    FifoGuard<VectorStore> lock() const { return store_.lock(); }

    // True when both handles share one store.
    bool operator==(const SharedVectorStore& other) const { return store_ == other.store_; }

  private:
    FifoShared<VectorStore> store_;
    std::shared_ptr<const std::filesystem::path> path_;  // constant
};

}  // namespace vantorel::ml
