// The search tokenisers: `tokenize` cuts chunk and query text into lower-cased tokens (parts
// of camelCase and snake_case words, their whole forms, joined identifiers such as
// "rel-2.1"), `tokenize_filename` cuts a file name's stem, `joined_identifier` glues the
// pieces of identifier-like words. Pure functions (per-thread scratch only); any number of
// threads may call them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantorel::search {

// A non-owning reference to a callable taking each token; the view it receives is valid only
// during the call. The callable must outlive the tokeniser call it is passed to.
class TokenSink {
  public:
    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, TokenSink>)
        TokenSink(F&& f)  // NOLINT: implicit, like a function reference
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, std::string_view token) {
              (*static_cast<std::remove_reference_t<F>*>(o))(token);
          }) {}

    void operator()(std::string_view token) const { call_(object_, token); }

  private:
    void* object_;
    void (*call_)(void*, std::string_view);
};

// Tokens of a text, in order: each word (a run of alphanumeric characters and "_") gives its
// parts of 2 or more bytes (a "_" or a lowercase-to-uppercase step starts a new part), repeats
// kept, then its whole form once per text; then the joined form of each whitespace-separated
// piece, once per text.
std::vector<std::string> tokenize(std::string_view text);
// The same tokens handed to `sink` one by one, in the same order, without building a list.
// Returns the text's `whitespace_word_count`, found on the same pass.
size_t tokenize_each(std::string_view text, TokenSink sink);

// Tokens of a file name's stem: first the joined forms of its pieces (cut at whitespace and
// "_", joined at "-" and "."), each once, then every run of letters or digits (cut at
// non-alphanumeric characters, lowercase-to-uppercase steps and letter-digit changes), repeats
// kept.
std::vector<std::string> tokenize_filename(std::string_view file_name);

// The pieces of `text` (trimmed of non-alphanumeric characters at both ends) split at any of
// `separators`, lower-cased and concatenated; present only for at least 2 pieces, all
// alphanumeric, giving 3 to 64 bytes with an ASCII digit: "INV-2023-001" gives "inv2023001".
std::optional<std::string> joined_identifier(std::string_view text, std::u32string_view separators);

// The number of whitespace-separated words of a text (runs of characters without the
// White_Space property): the length that keyword scores normalise by. Counting stops at `cap`
// (the answer is then `cap`), for callers that only compare the count with small bounds.
size_t whitespace_word_count(std::string_view text, size_t cap = SIZE_MAX);

// What the whole-phrase test (`contains_whole_phrase` of the lower-cased text and a phrase of
// ASCII bytes) may take from a text without lower-casing it.
struct PhraseFacts {
    // No character outside ASCII lower-cases to anything holding an ASCII byte (as U+0130 and
    // the Kelvin sign do): the test may compare the text's own bytes, folding A to Z alone.
    bool ascii_foldable = false;
    // Moreover a match needs each of the phrase's runs of two or more ASCII letters and digits
    // among the text's `tokenize` tokens: no ASCII letter or digit touches a letter or digit
    // outside ASCII, and no word joins a "_" with a lowercase-to-uppercase step. Such a run then
    // stands as a whole word or as a part between "_"s, which the tokeniser gives as a token;
    // "get_fileName" holds the phrase "filename" but not the token.
    bool implies_tokens = false;
};
PhraseFacts phrase_facts(std::string_view text);

// The name before its last "."; the whole name when it has no "."; "" for ".bashrc".
std::string_view file_stem(std::string_view file_name);

}  // namespace vantorel::search
