/*
 * Loads the added-token list into two lookup maps and four byte tries, then uses them to cut those
 * tokens out of input text. The tokens live in one vector, and the tries and the id map refer to
 * them by index, so an entry must keep its position once parsed. Extraction runs the same splitter
 * twice, first on the raw text and then on normalised text. The splitter emits plain text with an
 * empty token list and an added token with its one token already filled in.
 */
#include "ml/tokenizer/added_vocabulary.h"

#include "core/utf8.h"
#include "ml/tokenizer/config_fields.h"
#include "ml/tokenizer/unicode_text.h"
#include "ml/tokenizer/vocab.h"

namespace vantorel::ml {

namespace {

// Decides whether a neighbouring character blocks a single_word match. Combining marks and the
// zero-width non-joiner and joiner (U+200C, U+200D) count, because they continue a word.
bool is_word_char(char32_t c) {
    return c == '_' || text::is_alphanumeric(c) || text::is_mark(c) || c == 0x200C || c == 0x200D;
}

// Steps back over UTF-8 continuation bytes to the last lead byte and decodes there. For "aé",
// bytes 61 C3 A9, i goes from 3 to 2 and decoding starts at index 1. An empty string gives 0.
char32_t last_char(std::string_view s) {
    size_t i = s.size();
    while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
    return i > 0 ? decode_utf8(s, i - 1).cp : 0;
}

}  // namespace

// Walks from the root, node 0, creating nodes as needed. An empty pattern, such as a token whose
// normalised form is empty, is dropped and so never matches.
void AddedVocabulary::Matcher::add(std::string_view pattern, size_t token_index) {
    if (pattern.empty()) return;
    uint32_t node = 0;
    for (char c : pattern) {
        const uint64_t key = uint64_t{node} << 8 | static_cast<unsigned char>(c);
        // A new node's number is the current size of token_at, so the -1 pushed on insertion keeps
        // one entry per node.
        auto [it, inserted] = edges.try_emplace(key, static_cast<uint32_t>(token_at.size()));
        if (inserted) token_at.push_back(-1);
        node = it->second;
    }
    // When two tokens share a pattern, the first one added keeps it.
    if (token_at[node] < 0) token_at[node] = static_cast<int64_t>(token_index);
}

std::optional<std::pair<size_t, size_t>> AddedVocabulary::Matcher::longest_at(std::string_view s,
                                                                              size_t pos) const {
    std::optional<std::pair<size_t, size_t>> best;
    uint32_t node = 0;
    // Goes on after a hit, since a longer pattern may follow: with "<a" and "<a>" stored, the text
    // "<a>b" sets the end to 2, then to 3, and the walk stops at "b".
    for (size_t i = pos; i < s.size(); ++i) {
        auto it = edges.find(uint64_t{node} << 8 | static_cast<unsigned char>(s[i]));
        if (it == edges.end()) break;
        node = it->second;
        if (token_at[node] >= 0) best = {static_cast<size_t>(token_at[node]), i + 1};
    }
    return best;
}

Result<AddedVocabulary> AddedVocabulary::parse(const Json& list, const Normalizer* normalizer) {
    AddedVocabulary v;
    if (list.is_null()) return v;
    if (!list.is_array()) return make_error("\"added_tokens\" must be a list");
    if (list.size() > kMaxVocabSize) {
        return make_error("{} added tokens exceed the limit of {}", list.size(), kMaxVocabSize);
    }
    constexpr std::string_view what = "added token";
    for (const Json& item : list) {
        AddedToken t;
        VANTOREL_ASSIGN_OR_RETURN(const Json* id, config::require(item, "id", what));
        // The unsigned test comes first, so a negative or fractional id is rejected before it
        // could be converted.
        if (!id->is_number_unsigned() || id->get<uint64_t>() >= kMaxVocabSize) {
            return make_error("added token: \"id\" must be an integer below {}", kMaxVocabSize);
        }
        t.id = static_cast<uint32_t>(id->get<uint64_t>());
        VANTOREL_ASSIGN_OR_RETURN(t.content, config::get_string(item, "content", "", what));
        if (t.content.empty()) return make_error("added token {} has no content", t.id);
        if (t.content.size() > kMaxTokenBytes) {
            return make_error("added token {} is longer than {} bytes", t.id, kMaxTokenBytes);
        }
        VANTOREL_ASSIGN_OR_RETURN(t.single_word,
                                  config::get_bool(item, "single_word", false, what));
        VANTOREL_ASSIGN_OR_RETURN(t.lstrip, config::get_bool(item, "lstrip", false, what));
        VANTOREL_ASSIGN_OR_RETURN(t.rstrip, config::get_bool(item, "rstrip", false, what));
        VANTOREL_ASSIGN_OR_RETURN(t.special, config::get_bool(item, "special", false, what));
        // Read after "special" because its default depends on it: a special token is matched on
        // the raw text unless its entry says otherwise.
        VANTOREL_ASSIGN_OR_RETURN(t.normalized,
                                  config::get_bool(item, "normalized", !t.special, what));
        // The current size is the index that push_back is about to give the token; push_back comes
        // last because it moves t away. A repeated id or content points its map at the later
        // entry.
        v.by_id_.insert_or_assign(t.id, v.tokens_.size());
        v.by_content_.insert_or_assign(t.content, t.id);
        v.tokens_.push_back(std::move(t));
    }
    for (size_t i = 0; i < v.tokens_.size(); ++i) {
        const AddedToken& t = v.tokens_[i];
        if (!t.normalized) {
            v.raw_.add(t.content, i);
            if (!t.special) v.raw_plain_.add(t.content, i);
        } else {
            // The second pass searches normalised text, so the pattern has to be normalised too.
            NormalizedString s(t.content);
            if (normalizer != nullptr) normalizer->normalize(s);
            v.normalized_.add(s.get(), i);
            if (!t.special) v.normalized_plain_.add(s.get(), i);
        }
    }
    return v;
}

std::optional<uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
    auto it = by_content_.find(std::string(content));
    if (it == by_content_.end()) return std::nullopt;
    return it->second;
}

const AddedToken* AddedVocabulary::find(uint32_t id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

// `pos` scans ahead while `done` stays at the end of the last cut. The bytes between them are
// plain text, emitted as one piece when the next token is cut or the text ends.
std::vector<Split> AddedVocabulary::split_with(NormalizedString s, const Matcher& m,
                                               const std::vector<ByteRange>* forced) const {
    const std::string& str = s.get();
    std::vector<Split> out;
    size_t done = 0;         // end of the last cut
    size_t next_forced = 0;  // the first range of `forced` not yet passed
    for (size_t pos = 0; pos < str.size();) {
        std::optional<std::pair<size_t, size_t>> found;
        size_t limit = str.size();  // where the next forced range starts
        if (forced != nullptr) {
            while (next_forced < forced->size() && (*forced)[next_forced].first < pos)
                ++next_forced;
            if (next_forced < forced->size()) {
                const ByteRange r = (*forced)[next_forced];
                limit = r.first;
                if (r.first == pos && r.second > r.first && r.second <= str.size()) {
                    auto it = by_content_.find(str.substr(r.first, r.second - r.first));
                    if (it != by_content_.end()) {
                        // Cannot throw, because parse() enters every id in by_id_ as well.
                        const size_t index = by_id_.at(it->second);
                        if (tokens_[index].special) found = {index, r.second};
                    }
                }
            }
        }
        if (!found) {
            found = m.longest_at(str, pos);
            // A match may end exactly where the next range starts, but not beyond. If that range
            // starts at pos and was not accepted above, limit equals pos and any match is
            // discarded.
            if (found && found->second > limit) found.reset();
        }
        if (!found) {
            ++pos;
            continue;
        }
        const AddedToken& t = tokens_[found->first];
        size_t start = pos;
        size_t stop = found->second;
        pos = stop;
        if (t.single_word) {
            const bool word_before =
                start > 0 && is_word_char(last_char(std::string_view(str).substr(0, start)));
            const bool word_after = stop < str.size() && is_word_char(decode_utf8(str, stop).cp);
            // The rejected match stays plain text, since done does not move. A single_word token
            // "cat" in "cats" is followed by "s", so scanning resumes at 3.
            if (word_before || word_after) continue;
        }
        if (t.lstrip) {
            size_t b = start;
            // Stopping at done keeps whitespace already given to the previous token from being
            // taken twice. For "a  <m>", start moves from 3 to 1, giving the pieces "a" and "
            // <m>".
            while (b > done) {
                const std::string_view head = std::string_view(str).substr(0, b);
                const char32_t c = last_char(head);
                if (!text::is_whitespace(c)) break;
                b -= utf8_length(c);
            }
            start = b;
        }
        if (t.rstrip) {
            while (stop < str.size()) {
                auto d = decode_utf8(str, stop);
                if (!text::is_whitespace(d.cp)) break;
                stop += d.len;
            }
            pos = stop;
        }
        if (done < start) out.push_back({s.slice(done, start), {}});
        NormalizedString piece = s.slice(start, stop);
        // Must be built before piece is moved. The offsets are relative to the piece and include
        // whitespace taken by lstrip or rstrip.
        std::vector<Token> tok{Token{t.id, piece.get(), {0, piece.get().size()}}};
        out.push_back({std::move(piece), std::move(tok)});
        done = stop;
    }
    if (done < str.size()) out.push_back({s.slice(done, str.size()), {}});
    return out;
}

PreTokenizedString AddedVocabulary::extract_and_normalize(
    std::string_view text, const Normalizer* normalizer,
    const std::vector<ByteRange>* special_at) const {
    PreTokenizedString p(text);
    const bool anywhere = special_at == nullptr;
    // Neither pass can fail; their Status is always ok. The first pass sees the whole text,
    // so the ranges' offsets are its own.
    (void)p.split([&](size_t, NormalizedString s) -> Result<std::vector<Split>> {
        // Given ranges, this pass also finds special tokens flagged "normalized", because
        // split_with looks a range up by content and not through the matcher.
        return split_with(std::move(s), anywhere ? raw_ : raw_plain_, special_at);
    });
    (void)p.split([&](size_t, NormalizedString s) -> Result<std::vector<Split>> {
        // Has to precede the search, whose tries hold normalised patterns.
        if (normalizer != nullptr) normalizer->normalize(s);
        return split_with(std::move(s), anywhere ? normalized_ : normalized_plain_);
    });
    return p;
}

}  // namespace vantorel::ml
