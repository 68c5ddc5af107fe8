/*
 * Stores token texts once and maps them to ids and back through position lists and a hash table.
 * Both loaders check their limits, size the table once with reserve and then call add per entry;
 * the table does not grow later, so reserve must come first with the full count. find and add
 * probe the same slot sequence and must change together.
 */
#include "ml/tokenizer/vocab.h"

#include <bit>
#include <functional>

namespace vantorel::ml {

namespace {
uint64_t hash_of(std::string_view s) {
    return std::hash<std::string_view>{}(s);
}
}  // namespace

void Vocab::reserve(size_t entries) {
    texts_.reserve(entries);
    ids_.reserve(entries);
    entry_of_id_.reserve(entries);
    // A power of two lets a mask replace the remainder: 100 entries ask for 200 slots and get 256.
    // The spare half guarantees an empty slot, which is what ends a probe.
    slots_.assign(std::bit_ceil(std::max<size_t>(16, 2 * entries)), 0);
}

std::optional<uint32_t> Vocab::find(std::string_view token) const {
    // A default-constructed Vocab has no slots, and the mask below would wrap around.
    if (slots_.empty()) return std::nullopt;
    const uint64_t h = hash_of(token);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const uint64_t slot = slots_[i];
        // Entries are never removed, so an empty slot proves the token absent.
        if (slot == 0) return std::nullopt;
        const auto entry = static_cast<uint32_t>(slot) - 1;
        // Comparing the upper hash halves first avoids most string comparisons on a collision.
        if ((slot >> 32) == (h >> 32) && texts_[entry] == token) return ids_[entry];
    }
}

void Vocab::add(std::string text, uint32_t id) {
    const uint64_t h = hash_of(text);
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
        const auto entry = static_cast<uint32_t>(slots_[i]) - 1;
        if ((slots_[i] >> 32) == (h >> 32) && texts_[entry] == text) {
            // find now gives the new id, while the old id still leads to this text through
            // entry_of_id_. The distinct count does not change.
            ids_[entry] = id;
            if (id >= entry_of_id_.size()) entry_of_id_.resize(id + 1, kNone);
            entry_of_id_[id] = entry;
            return;
        }
    }
    const auto entry = static_cast<uint32_t>(texts_.size());
    // The + 1 keeps position 0 from looking like an empty slot.
    slots_[i] = (h & 0xFFFFFFFF00000000ull) | (uint64_t{entry} + 1);
    texts_.push_back(std::move(text));
    ids_.push_back(id);
    // Ids may come in any order and leave gaps, which kNone fills.
    if (id >= entry_of_id_.size()) entry_of_id_.resize(id + 1, kNone);
    entry_of_id_[id] = entry;
    ++distinct_;
}

Result<Vocab> Vocab::from_object(const Json& j, std::string_view what) {
    if (!j.is_object()) return make_error("{}: \"vocab\" must be an object", what);
    if (j.size() > kMaxVocabSize) {
        return make_error("{}: vocabulary of {} entries exceeds the limit of {}", what, j.size(),
                          kMaxVocabSize);
    }
    Vocab v;
    v.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it.value().is_number_unsigned()) {
            return make_error("{}: vocabulary id of {:?} is not a non-negative integer", what,
                              it.key());
        }
        const uint64_t id = it.value().get<uint64_t>();
        // The reverse list grows to the largest id plus one, so a single huge id would otherwise
        // size it; with this limit it holds at most 2^21 elements.
        if (id >= kMaxVocabSize) {
            return make_error("{}: vocabulary id {} exceeds the limit of {}", what, id,
                              kMaxVocabSize);
        }
        if (it.key().size() > kMaxTokenBytes) {
            return make_error("{}: a vocabulary token is longer than {} bytes", what,
                              kMaxTokenBytes);
        }
        v.add(it.key(), static_cast<uint32_t>(id));
    }
    return v;
}

Result<Vocab> Vocab::from_list(std::vector<std::string> tokens, std::string_view what) {
    if (tokens.size() > kMaxVocabSize) {
        return make_error("{}: vocabulary of {} entries exceeds the limit of {}", what,
                          tokens.size(), kMaxVocabSize);
    }
    Vocab v;
    v.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].size() > kMaxTokenBytes) {
            return make_error("{}: a vocabulary token is longer than {} bytes", what,
                              kMaxTokenBytes);
        }
        v.add(std::move(tokens[i]), static_cast<uint32_t>(i));
    }
    return v;
}

}  // namespace vantorel::ml
