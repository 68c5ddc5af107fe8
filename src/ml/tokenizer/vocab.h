// A model's vocabulary: token text to id and back, with the bounds that keep a malformed
// file from asking for unbounded memory. Immutable after loading; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vantorel::ml {

// Bounds that keep a malformed file from asking for unbounded memory.
inline constexpr size_t kMaxVocabSize = size_t{1} << 21;
inline constexpr size_t kMaxTokenBytes = 4096;

// Token text to id and back, shared by the models.
class Vocab {
  public:
    // From a JSON object {"token": id, ...}; ids must lie below kMaxVocabSize. When two
    // tokens share an id, the later one is the id's text.
    static Result<Vocab> from_object(const Json& j, std::string_view what);
    // From tokens in id order.
    static Result<Vocab> from_list(std::vector<std::string> tokens, std::string_view what);

    std::optional<uint32_t> find(std::string_view token) const {
        auto it = ids_.find(token);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string_view> token(uint32_t id) const {
        if (id >= tokens_.size() || !present_[id]) return std::nullopt;
        return tokens_[id];
    }
    size_t size() const { return ids_.size(); }

  private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
    std::vector<std::string> tokens_;
    std::vector<bool> present_;
};

}  // namespace vantorel::ml
