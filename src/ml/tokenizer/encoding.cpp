/*
 * Keeps the parallel arrays of an encoding in step and fits them to a length. Each operation
 * changes all six arrays alike, because size() reads only ids and index i must mean the same token
 * in all of them. Truncation works on one text or a pair and leaves room for special tokens;
 * padding then brings a batch to a common length.
 */
#include "ml/tokenizer/encoding.h"

#include <algorithm>

namespace vantorel::ml {

void Encoding::push(uint32_t id, std::string token, std::pair<size_t, size_t> off, uint32_t type_id,
                    bool special) {
    ids.push_back(id);
    type_ids.push_back(type_id);
    tokens.push_back(std::move(token));
    offsets.push_back(off);
    special_tokens_mask.push_back(special ? 1 : 0);
    attention_mask.push_back(1);
}

// Offsets are copied without a shift, so the appended tokens still point into their own text.
void Encoding::append(const Encoding& o) {
    ids.insert(ids.end(), o.ids.begin(), o.ids.end());
    type_ids.insert(type_ids.end(), o.type_ids.begin(), o.type_ids.end());
    tokens.insert(tokens.end(), o.tokens.begin(), o.tokens.end());
    offsets.insert(offsets.end(), o.offsets.begin(), o.offsets.end());
    special_tokens_mask.insert(special_tokens_mask.end(), o.special_tokens_mask.begin(),
                               o.special_tokens_mask.end());
    attention_mask.insert(attention_mask.end(), o.attention_mask.begin(), o.attention_mask.end());
}

namespace {
template <typename V>
void keep(V& v, size_t n, bool from_left) {
    // Besides saving work, this keeps end() - n from reaching before begin().
    if (v.size() <= n) return;
    if (from_left) {
        v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
    } else {
        v.resize(n);
    }
}
template <typename V, typename T>
void pad(V& v, size_t count, const T& value, bool left) {
    v.insert(left ? v.begin() : v.end(), count, value);
}
}  // namespace

void Encoding::truncate(size_t n, bool from_left) {
    keep(ids, n, from_left);
    keep(type_ids, n, from_left);
    keep(tokens, n, from_left);
    keep(offsets, n, from_left);
    keep(special_tokens_mask, n, from_left);
    keep(attention_mask, n, from_left);
}

Status truncate_encodings(Encoding& first, Encoding* second, size_t added,
                          const TruncationParams& p) {
    if (p.max_length < added) {
        return make_error("truncation length {} leaves no room beside {} special tokens",
                          p.max_length, added);
    }
    const size_t max_length = p.max_length - added;
    const bool left = p.direction == Direction::Left;
    const size_t total = first.size() + (second ? second->size() : 0);
    // Input that already fits succeeds under any strategy, even OnlySecond without a second text.
    if (total <= max_length) return {};
    const size_t to_remove = total - max_length;
    using S = TruncationParams::Strategy;
    if (p.strategy == S::LongestFirst) {
        if (second == nullptr) {
            first.truncate(max_length, left);
            return {};
        }
        size_t n1 = first.size();
        size_t n2 = second->size();
        // Work with n1 as the shorter length and swap back before cutting.
        const bool swapped = n1 > n2;
        if (swapped) std::swap(n1, n2);
        // The shorter text stays whole if it can: for a limit of 10, lengths 3 and 12 become 3 and
        // 7. Testing n1 > max_length first prevents an unsigned underflow in the subtraction.
        n2 = n1 > max_length ? n1 : std::max(n1, max_length - n1);
        // Here both texts exceed half the limit, so it is split evenly: 8 and 12 with a limit of
        // 10 become 5 and 5. An odd limit of 11 gives 5 and 6, the extra token going to the longer
        // text.
        if (n1 + n2 > max_length) {
            n1 = max_length / 2;
            n2 = n1 + max_length % 2;
        }
        if (swapped) std::swap(n1, n2);
        first.truncate(n1, left);
        second->truncate(n2, left);
        return {};
    }
    Encoding* target = p.strategy == S::OnlyFirst ? &first : second;
    if (target == nullptr) return make_error("truncation only_second needs a second text");
    // Equality fails too, so the chosen text always keeps at least one token. With a limit of 8
    // and lengths 5 and 10, 7 tokens must go: OnlyFirst fails, OnlySecond leaves 3.
    if (target->size() <= to_remove) {
        return make_error("truncation cannot shorten the sequence enough: {} tokens, {} to remove",
                          target->size(), to_remove);
    }
    target->truncate(target->size() - to_remove, left);
    return {};
}

void pad_encoding(Encoding& e, size_t target, const PaddingParams& p) {
    // Longer encodings are left alone; padding never cuts, even with a fixed length.
    if (e.size() >= target) return;
    const size_t n = target - e.size();
    const bool left = p.direction == Direction::Left;
    pad(e.ids, n, p.pad_id, left);
    pad(e.type_ids, n, p.pad_type_id, left);
    pad(e.tokens, n, p.pad_token, left);
    pad(e.offsets, n, std::pair<size_t, size_t>{0, 0}, left);
    pad(e.special_tokens_mask, n, uint32_t{1}, left);
    pad(e.attention_mask, n, uint32_t{0}, left);
}

void pad_batch(std::vector<Encoding>& batch, const PaddingParams& p) {
    if (batch.empty()) return;
    size_t target = 0;
    if (p.fixed_length) {
        target = *p.fixed_length;
    } else {
        for (const Encoding& e : batch) target = std::max(target, e.size());
    }
    // Rounds up to the next multiple: 10 with a multiple of 8 becomes 10 + (8 - 2) = 16. The zero
    // test also guards the modulo.
    if (p.multiple_of > 0 && target % p.multiple_of != 0) {
        target += p.multiple_of - target % p.multiple_of;
    }
    for (Encoding& e : batch) pad_encoding(e, target, p);
}

}  // namespace vantorel::ml
