/*
 * Packs the texts of each added row into append-only blocks and finds rows by linear probing over
 * a table of row numbers. add() makes room in the table, copies the texts, then lets slot_for()
 * tell a new path from a held one; find() runs the same probe. Growing rebuilds only the slots,
 * from hashes kept in the rows, so row numbers and text addresses stay put.
 */
#include "db/indexed_file_states.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace vantorel {

namespace {

// Below the allocator's mapping threshold, so that blocks come from (and go back to) its
// heap rather than being fresh pages each time.
constexpr size_t kBlockBytes = 64 * 1024;

size_t path_hash(std::string_view path) {
    return std::hash<std::string_view>{}(path);
}

// Widened first because shifting a 32-bit size_t by 32 is undefined; there the half is simply 0
// and the path comparison decides.
uint32_t high_half(size_t hash) {
    return static_cast<uint32_t>(static_cast<uint64_t>(hash) >> 32);
}

}  // namespace

char* IndexedFileStates::reserve_text(size_t n) {
    // The tail of the old block is given up. A text above 64 KiB gets a block of exactly its size.
    if (n > block_left_) {
        const size_t size = std::max(n, kBlockBytes);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        block_next_ = blocks_.back().get();
        block_left_ = size;
    }
    char* at = block_next_;
    block_next_ += n;
    block_left_ -= n;
    return at;
}

// Needs a non-empty table with a free slot, or the probe would not end. The mask wraps the index:
// in 64 slots, 63 is followed by 0.
size_t IndexedFileStates::slot_for(std::string_view path, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    const uint32_t high = high_half(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.row == 0) return i;
        if (s.hash_high == high && this->path(s.row - 1) == path) return i;
    }
}

void IndexedFileStates::grow_slots() {
    std::vector<Slot> bigger(slots_.empty() ? 64 : slots_.size() * 2);
    slots_.swap(bigger);
    const size_t mask = slots_.size() - 1;
    // Held paths are distinct, so the first empty slot will do without comparing texts.
    for (size_t n = 0; n < rows_.size(); ++n) {
        size_t i = rows_[n].hash & mask;
        while (slots_[i].row != 0) i = (i + 1) & mask;
        slots_[i] = Slot{static_cast<uint32_t>(n + 1), high_half(rows_[n].hash)};
    }
}

void IndexedFileStates::add(std::string_view path, std::optional<std::string_view> content_hash,
                            std::string_view indexed_at) {
    // Counts the row as new even if it turns out to replace one. The 33rd row gives 66 > 64 and
    // doubles the table to 128.
    if ((rows_.size() + 1) * 2 > slots_.size()) grow_slots();
    Row row;
    row.hash = path_hash(path);
    // SQLite texts stay below 2 GiB, so each size fits 32 bits.
    row.path_size = static_cast<uint32_t>(path.size());
    row.has_hash = content_hash.has_value();
    row.hash_size = content_hash ? static_cast<uint32_t>(content_hash->size()) : 0;
    row.time_size = static_cast<uint32_t>(indexed_at.size());
    char* text = reserve_text(size_t{row.path_size} + row.hash_size + row.time_size);
    row.text = text;
    std::memcpy(text, path.data(), path.size());
    if (content_hash) std::memcpy(text + row.path_size, content_hash->data(), row.hash_size);
    std::memcpy(text + row.path_size + row.hash_size, indexed_at.data(), indexed_at.size());

    // Looked up after growing, which moves slots.
    const size_t slot = slot_for(path, row.hash);
    if (slots_[slot].row != 0) {
        // The old text stays in its block, so views handed out earlier remain valid.
        rows_[slots_[slot].row - 1] = row;
        return;
    }
    rows_.push_back(row);
    slots_[slot] = Slot{static_cast<uint32_t>(rows_.size()), high_half(row.hash)};
}

std::optional<size_t> IndexedFileStates::find(std::string_view path) const {
    // Before the first add there are no slots to probe.
    if (rows_.empty()) return std::nullopt;
    const Slot& s = slots_[slot_for(path, path_hash(path))];
    if (s.row == 0) return std::nullopt;
    return s.row - 1;
}

IndexedFileState IndexedFileStates::state(size_t row) const {
    const Row& r = rows_[row];
    IndexedFileState s;
    // has_hash keeps a missing hash apart from an empty one.
    if (r.has_hash) s.content_hash = std::string_view(r.text + r.path_size, r.hash_size);
    s.indexed_at = std::string_view(r.text + r.path_size + r.hash_size, r.time_size);
    return s;
}

}  // namespace vantorel
