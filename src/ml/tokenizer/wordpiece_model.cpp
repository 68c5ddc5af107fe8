/*
 * Covers a word from left to right, taking at each position the longest text the vocabulary holds.
 * If some position has no match, the tokens found so far are dropped and one unknown token spans
 * the whole word.
 */
#include "ml/tokenizer/wordpiece_model.h"

#include "core/utf8.h"
#include "ml/tokenizer/config_fields.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::ml {

Result<std::unique_ptr<const TokenizerModel>> WordPieceModel::parse(const Json& j) {
    constexpr std::string_view what = "WordPiece model";
    auto m = std::make_unique<WordPieceModel>();
    VANTOREL_ASSIGN_OR_RETURN(const Json* vocab, config::require(j, "vocab", what));
    VANTOREL_ASSIGN_OR_RETURN(m->vocab_, Vocab::from_object(*vocab, what));
    VANTOREL_ASSIGN_OR_RETURN(m->unk_token_, config::get_string(j, "unk_token", "[UNK]", what));
    VANTOREL_ASSIGN_OR_RETURN(m->prefix_,
                              config::get_string(j, "continuing_subword_prefix", "##", what));
    VANTOREL_ASSIGN_OR_RETURN(m->max_chars_,
                              config::get_uint(j, "max_input_chars_per_word", 100, what));
    return std::unique_ptr<const TokenizerModel>(std::move(m));
}

// The unknown token is looked up here, not in parse, so a vocabulary without it loads and fails
// only once a word needs it.
Result<std::vector<Token>> WordPieceModel::unknown(std::string_view piece) const {
    auto id = vocab_.find(unk_token_);
    if (!id)
        return make_error("WordPiece: unknown token {:?} is not in the vocabulary", unk_token_);
    return std::vector<Token>{Token{*id, unk_token_, {0, piece.size()}}};
}

Result<std::vector<Token>> WordPieceModel::tokenize(std::string_view piece) const {
    // Limits the work too, since a word may need a look-up for every start and end.
    if (char_count(piece) > max_chars_) return unknown(piece);
    std::vector<Token> out;
    std::string candidate;
    size_t start = 0;
    while (start < piece.size()) {
        size_t end = piece.size();
        bool found = false;
        while (start < end) {
            candidate.clear();
            // With "un" and "##able" as the longest matches, "unable" gives "un" at [0, 2) and
            // "##able" at [2, 6): the prefix is in the token's text but not in its range.
            if (start > 0) candidate = prefix_;
            candidate.append(piece.substr(start, end - start));
            if (auto id = vocab_.find(candidate)) {
                out.push_back(Token{*id, candidate, {start, end}});
                found = true;
                break;
            }
            // Drop the last character and try the shorter piece.
            do {
                // Continuation bytes look like 10xxxxxx, so this stops on a character's first byte
                // and never cuts inside one.
                --end;
            } while (end > start && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80);
        }
        if (!found) return unknown(piece);
        start = end;
    }
    return out;
}

}  // namespace vantorel::ml
