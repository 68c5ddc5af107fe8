// A model's vocabulary: token text to id and back, with the bounds that keep a malformed
// file from asking for unbounded memory. Immutable after loading; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vantorel::ml {

// Bounds that keep a malformed file from asking for unbounded memory.
inline constexpr size_t kMaxVocabSize = size_t{1} << 21;
inline constexpr size_t kMaxTokenBytes = 4096;

// Token text to id and back, shared by the models. The texts live in one list; an open-
// addressing table of their positions finds them, so a vocabulary of a few hundred thousand
// entries costs no allocation per entry.
class Vocab {
  public:
    // From a JSON object {"token": id, ...}; ids must lie below kMaxVocabSize. When two
    // tokens share an id, the later one is the id's text.
    static Result<Vocab> from_object(const Json& j, std::string_view what);
    // From tokens in id order; of equal texts the last one's id is found.
    static Result<Vocab> from_list(std::vector<std::string> tokens, std::string_view what);

    std::optional<uint32_t> find(std::string_view token) const;
    std::optional<std::string_view> token(uint32_t id) const {
        if (id >= entry_of_id_.size() || entry_of_id_[id] == kNone) return std::nullopt;
        return texts_[entry_of_id_[id]];
    }
    // The number of distinct texts.
    size_t size() const { return distinct_; }

  private:
    static constexpr uint32_t kNone = UINT32_MAX;

    // Sizes the table for `entries` texts.
    void reserve(size_t entries);
    // Adds a text with its id; an equal text already present takes the new id instead.
    void add(std::string text, uint32_t id);

    std::vector<std::string> texts_;     // every text in the order given
    std::vector<uint32_t> ids_;          // the id of each text
    std::vector<uint32_t> entry_of_id_;  // per id: the position of its text, or kNone
    // Open addressing with linear probing: each slot holds a text position + 1 (0: empty) in
    // its low half and the text's hash in its high half. At most half full.
    std::vector<uint64_t> slots_;
    size_t distinct_ = 0;
};

}  // namespace vantorel::ml
