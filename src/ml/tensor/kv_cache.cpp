/*
 * Regroups rows that arrive position by position into one contiguous run per head. Heads lie
 * capacity_ rows apart, so append lets reserve move the runs before it writes, and pointers from
 * keys() or values() go stale on growth.
 */
#include "ml/tensor/kv_cache.h"

#include <algorithm>
#include <cstring>

namespace vantorel::ml {

namespace {

// The first storage a growing cache takes: a short prompt fits without regrowing.
constexpr int64_t kFirstCapacity = 64;

}  // namespace

KvCache::KvCache(int64_t heads, int64_t head_dim, int64_t max_positions)
    : heads_(heads), head_dim_(head_dim), max_positions_(max_positions) {}

Status KvCache::reserve(int64_t positions) {
    if (positions <= capacity_) return ok_status();
    if (positions > max_positions_)
        return make_error("a key/value cache of {} positions passes the context length of {}",
                          positions, max_positions_);
    std::vector<float> k(static_cast<size_t>(heads_ * positions * head_dim_));
    std::vector<float> v(k.size());
    const size_t held = static_cast<size_t>(size_ * head_dim_) * sizeof(float);
    // Heads move separately because their spacing widens: with head_dim_ 8, head 1 goes from float
    // 512 at capacity 64 to 1024 at 128. keys(h) needs the old spacing, so capacity_ changes after
    // the loop.
    for (int64_t h = 0; h < heads_; ++h) {
        if (held == 0) break;
        std::memcpy(k.data() + h * positions * head_dim_, keys(h), held);
        std::memcpy(v.data() + h * positions * head_dim_, values(h), held);
    }
    k_ = std::move(k);
    v_ = std::move(v);
    capacity_ = positions;
    return ok_status();
}

Status KvCache::append(const float* keys, int64_t key_stride, const float* values,
                       int64_t value_stride, int64_t len) {
    const int64_t needed = size_ + len;
    if (needed > max_positions_)
        return make_error("{} cached and {} new positions pass the context length of {}", size_,
                          len, max_positions_);
    // With 64 of 64 held and max_positions_ 100, one more asks for max(65, 128, 64) = 128, cut to
    // 100; the check above keeps the cut from going below needed.
    if (needed > capacity_)
        VANTOREL_TRY(
            reserve(std::min(max_positions_, std::max({needed, 2 * capacity_, kFirstCapacity}))));
    const size_t row = static_cast<size_t>(head_dim_) * sizeof(float);
    for (int64_t h = 0; h < heads_; ++h) {
        // Computed after reserve, which may have replaced the buffers and capacity_.
        float* kd = k_.data() + (h * capacity_ + size_) * head_dim_;
        float* vd = v_.data() + (h * capacity_ + size_) * head_dim_;
        for (int64_t i = 0; i < len; ++i) {
            std::memcpy(kd + i * head_dim_, keys + i * key_stride + h * head_dim_, row);
            std::memcpy(vd + i * head_dim_, values + i * value_stride + h * head_dim_, row);
        }
    }
    size_ = needed;
    return ok_status();
}

}  // namespace vantorel::ml
