// The character map that SentencePiece-converted tokenizer files carry as
// "precompiled_charsmap": a double-array trie over UTF-8 byte strings whose values point
// into a table of replacement strings. Immutable after parsing; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vantorel::ml {

class PrecompiledCharsmap {
  public:
    // Parses the base64 text of the field; every offset inside is bounds-checked.
    static Result<PrecompiledCharsmap> from_base64(std::string_view base64);
    static Result<PrecompiledCharsmap> from_bytes(std::string_view blob);

    // The replacement for the shortest prefix of `chunk` the map knows, if any.
    std::optional<std::string_view> transform(std::string_view chunk) const;

    bool empty() const { return trie_.empty(); }

  private:
    std::vector<uint32_t> trie_;
    std::string normalized_;
};

Result<std::string> decode_base64(std::string_view in);

}  // namespace vantorel::ml
