// `KvCache`: the keys and values of one decoder layer for every position run so far, in F32,
// stored per key/value head as rows of head_dim values, position after position, so that
// attention reads them in place. New positions are appended in place; storage grows
// geometrically up to the context length, so once a sequence has grown, a decoding step
// allocates nothing. Owned by one decoder layer and not synchronised: the model that owns it
// is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"

namespace vantorel::ml {

class KvCache {
  public:
    KvCache() = default;
    // An empty cache for `heads` key/value heads of `head_dim` values, holding at most
    // `max_positions` positions. No storage is taken until the first append or reserve.
    KvCache(int64_t heads, int64_t head_dim, int64_t max_positions);

    int64_t heads() const { return heads_; }
    int64_t head_dim() const { return head_dim_; }
    int64_t size() const { return size_; }  // positions held
    int64_t capacity() const { return capacity_; }
    int64_t max_positions() const { return max_positions_; }

    // Drops every position; the storage is kept for the next sequence.
    void clear() { size_ = 0; }
    // Grows the storage to hold at least `positions` (at most max_positions) positions.
    Status reserve(int64_t positions);
    // Appends `len` positions. Row i of `keys` (and of `values`) is the position's heads ×
    // head_dim values, head by head; rows are `key_stride` (`value_stride`) floats apart.
    // Fails, leaving the cache unchanged, when the positions would pass max_positions.
    Status append(const float* keys, int64_t key_stride, const float* values, int64_t value_stride,
                  int64_t len);

    // The size() rows of one head, head_dim floats each, contiguous.
    const float* keys(int64_t head) const { return k_.data() + head * capacity_ * head_dim_; }
    const float* values(int64_t head) const { return v_.data() + head * capacity_ * head_dim_; }

  private:
    int64_t heads_ = 0, head_dim_ = 0, max_positions_ = 0;
    int64_t size_ = 0, capacity_ = 0;
    std::vector<float> k_, v_;  // heads × capacity × head_dim
};

}  // namespace vantorel::ml
