// The tokens a tokenizer.json lists under "added_tokens": found in the text before the model
// runs (leftmost, longest first), with their single_word, lstrip, rstrip and normalized
// flags, and the special ones skipped when decoding asks for it. A caller may confine the
// special ones to byte ranges it names, so that their texts elsewhere are plain text.
// Immutable after loading; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "ml/tokenizer/normalizers.h"
#include "ml/tokenizer/pre_tokenized_string.h"

namespace vantorel::ml {

struct AddedToken {
    uint32_t id = 0;
    std::string content;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = true;
    bool special = false;
};

class AddedVocabulary {
  public:
    // `normalizer` (may be null) gives the normalised form of tokens flagged "normalized".
    static Result<AddedVocabulary> parse(const Json& list, const Normalizer* normalizer);

    // Cuts the added tokens out of `text` and normalises the rest: the start of the pipeline.
    // With `special_at`, special tokens are found only at those byte ranges of `text` (sorted,
    // not overlapping; a range that does not hold exactly one special token's text is plain
    // text); everywhere else their texts are ordinary text. Null: found anywhere.
    PreTokenizedString extract_and_normalize(
        std::string_view text, const Normalizer* normalizer,
        const std::vector<ByteRange>* special_at = nullptr) const;

    std::optional<uint32_t> token_to_id(std::string_view content) const;
    const AddedToken* find(uint32_t id) const;
    bool is_special(uint32_t id) const {
        const AddedToken* t = find(id);
        return t != nullptr && t->special;
    }
    const std::vector<AddedToken>& tokens() const { return tokens_; }

  private:
    // Patterns of one matching pass: a byte trie over their contents.
    struct Matcher {
        std::unordered_map<uint64_t, uint32_t> edges;  // (node << 8 | byte) -> node
        std::vector<int64_t> token_at;                 // per node: index into tokens_, or -1
        Matcher() : token_at(1, -1) {}
        void add(std::string_view pattern, size_t token_index);
        // The longest pattern starting at `pos`: (token index, end), or nullopt.
        std::optional<std::pair<size_t, size_t>> longest_at(std::string_view s, size_t pos) const;
    };
    // Cuts the tokens `m` finds out of `s`; with `forced`, also the special token that each of
    // those ranges of `s` holds (a match of `m` may not reach into one).
    std::vector<Split> split_with(NormalizedString s, const Matcher& m,
                                  const std::vector<ByteRange>* forced = nullptr) const;

    std::vector<AddedToken> tokens_;
    std::unordered_map<uint32_t, size_t> by_id_;
    std::unordered_map<std::string, uint32_t> by_content_;
    Matcher raw_;         // tokens matched on the text as given
    Matcher normalized_;  // tokens matched on the normalised text
    // The same without the special tokens, for text where those are plain text.
    Matcher raw_plain_;
    Matcher normalized_plain_;
};

}  // namespace vantorel::ml
