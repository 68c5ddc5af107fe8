// The result of encoding one text or one pair: ids with their tokens, type ids, byte
// offsets into the input, and the masks a model takes; plus the truncation and padding that
// reshape it. Plain value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vantorel::ml {

struct Encoding {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> type_ids;
    std::vector<std::string> tokens;
    // Byte range of each token in its input text ((0, 0) for added special tokens and
    // padding); in a pair, second-text tokens point into the second text.
    std::vector<std::pair<size_t, size_t>> offsets;
    std::vector<uint32_t> special_tokens_mask;
    std::vector<uint32_t> attention_mask;

    size_t size() const { return ids.size(); }
    void push(uint32_t id, std::string token, std::pair<size_t, size_t> off, uint32_t type_id,
              bool special);
    void append(const Encoding& other);
    // Keeps `n` tokens, from the start (right truncation) or from the end (left).
    void truncate(size_t n, bool from_left);
};

enum class Direction { Right, Left };

struct TruncationParams {
    enum class Strategy { LongestFirst, OnlyFirst, OnlySecond };
    size_t max_length = 512;
    size_t stride = 0;
    Strategy strategy = Strategy::LongestFirst;
    Direction direction = Direction::Right;
};

struct PaddingParams {
    // Pad to the longest encoding of the batch unless a fixed length is given.
    std::optional<size_t> fixed_length;
    size_t multiple_of = 0;  // 0: no rounding up
    Direction direction = Direction::Right;
    uint32_t pad_id = 0;
    uint32_t pad_type_id = 0;
    std::string pad_token = "[PAD]";
};

// Cuts the encodings of a text (and its pair) so that, with `added` special tokens, they fit
// `p.max_length`. Fails when the special tokens alone leave no room, or when the strategy
// cannot reach the length.
Status truncate_encodings(Encoding& first, Encoding* second, size_t added,
                          const TruncationParams& p);

// Pads each encoding to `target` tokens.
void pad_encoding(Encoding& e, size_t target, const PaddingParams& p);
// Pads a batch by `p`'s rule.
void pad_batch(std::vector<Encoding>& batch, const PaddingParams& p);

}  // namespace vantorel::ml
