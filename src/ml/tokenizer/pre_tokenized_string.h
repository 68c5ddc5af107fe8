// The input text cut into pieces on its way through pre-tokenisation: each piece is a
// NormalizedString and, once a model (or the added vocabulary) has read it, its tokens.
// Plain value type used by one encode call at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "ml/tokenizer/normalized_string.h"

namespace vantorel::ml {

// A token found by a model: its id, its text and its byte range inside the piece it was
// read from.
struct Token {
    uint32_t id = 0;
    std::string value;
    ByteRange offsets{0, 0};
};

struct Split {
    NormalizedString normalized;
    std::optional<std::vector<Token>> tokens;
};

class PreTokenizedString {
  public:
    explicit PreTokenizedString(std::string_view text) {
        splits_.push_back({NormalizedString(text), {}});
    }

    // Replaces every piece without tokens by the pieces `fn(index, piece)` returns (empty
    // pieces are dropped). Pieces that already hold tokens are kept as they are.
    template <typename Fn>
    Status split(Fn&& fn) {
        std::vector<Split> next;
        next.reserve(splits_.size());
        for (size_t i = 0; i < splits_.size(); ++i) {
            Split& s = splits_[i];
            if (s.tokens) {
                next.push_back(std::move(s));
                continue;
            }
            auto parts = fn(i, std::move(s.normalized));
            if (!parts.ok()) return std::move(parts).error();
            for (auto& p : parts.value()) {
                if (!p.normalized.empty()) next.push_back(std::move(p));
            }
        }
        splits_ = std::move(next);
        return {};
    }

    // Rewrites every piece without tokens in place.
    template <typename Fn>
    void normalize(Fn&& fn) {
        for (Split& s : splits_) {
            if (!s.tokens) fn(s.normalized);
        }
    }

    std::vector<Split>& splits() { return splits_; }
    const std::vector<Split>& splits() const { return splits_; }

  private:
    std::vector<Split> splits_;
};

// Wraps plain pieces as splits without tokens.
std::vector<Split> as_splits(std::vector<NormalizedString> parts);

}  // namespace vantorel::ml
