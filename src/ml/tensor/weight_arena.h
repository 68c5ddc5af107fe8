// `WeightArena`: storage for the weights a model load packs, bump-allocated from large
// anonymous mappings the kernel is asked to back with huge pages. A model's packed panels are
// tens of megabytes written once at load; in small pages each load takes tens of thousands of
// first-touch faults (a fresh loading thread's malloc arena reuses nothing), in huge pages a
// few dozen. A block keeps its mapping alive, so the arena may go once the load is done.
// One thread allocates; the blocks it hands out may be written and read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantorel::ml {

class WeightArena {
  public:
    // Mappings are made in steps of this many bytes (a multiple of the 2 MiB huge page); a
    // block larger than that gets a mapping of its own.
    static constexpr size_t kChunkBytes = size_t{32} << 20;

    WeightArena() = default;
    WeightArena(const WeightArena&) = delete;
    WeightArena& operator=(const WeightArena&) = delete;

    // `bytes` of unset, writable, 64-byte aligned memory (at least one byte) that lives while
    // the returned pointer or a copy of it does. Throws std::bad_alloc when no mapping can be
    // made and the heap has no room either.
    std::shared_ptr<uint8_t> allocate(size_t bytes);

    // Bytes of mappings this arena has made (for tests and diagnostics).
    size_t mapped_bytes() const { return mapped_; }

  private:
    std::shared_ptr<uint8_t> chunk_;  // the mapping being filled; null before the first block
    size_t chunk_bytes_ = 0, used_ = 0, mapped_ = 0;
};

}  // namespace vantorel::ml
