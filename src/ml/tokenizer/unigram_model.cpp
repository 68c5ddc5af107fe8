/*
 * Finds the highest-scoring cut of a piece by dynamic programming over its byte positions. Parsing
 * builds scores, trie and vocabulary from one list, whose positions are the ids that tie them
 * together. Tokenising goes forward through the trie to record the best entry ending at each
 * position, walks back to collect the chosen ranges, then turns each range into a vocabulary
 * token, byte tokens or the unknown token. Without an unknown id, an uncovered character makes the
 * whole call fail.
 */
#include "ml/tokenizer/unigram_model.h"

#include <fmt/format.h>

#include <limits>

#include "core/utf8.h"
#include "ml/tokenizer/config_fields.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::ml {

namespace {
// How much less likely than the rarest entry an unknown character is.
constexpr double kUnknownPenalty = 10.0;
}  // namespace

Result<std::unique_ptr<const TokenizerModel>> UnigramModel::parse(const Json& j) {
    constexpr std::string_view what = "Unigram model";
    auto m = std::make_unique<UnigramModel>();
    VANTOREL_ASSIGN_OR_RETURN(const Json* vocab, config::require(j, "vocab", what));
    if (!vocab->is_array()) return make_error("Unigram model: \"vocab\" must be a list");
    if (vocab->size() > kMaxVocabSize) {
        return make_error("Unigram model: vocabulary of {} entries exceeds the limit of {}",
                          vocab->size(), kMaxVocabSize);
    }
    std::vector<std::string> pieces;
    pieces.reserve(vocab->size());
    m->scores_.reserve(vocab->size());
    // Infinity lets the first score replace it; an empty vocabulary resets it to 0 below, so
    // unknown scores stay finite.
    m->min_score_ = std::numeric_limits<double>::infinity();
    for (const Json& entry : *vocab) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() ||
            !entry[1].is_number()) {
            // Earlier entries have all been pushed, so the count of pieces is the index of the bad
            // one.
            return make_error("Unigram model: entry {} is not [piece, score]", pieces.size());
        }
        pieces.push_back(entry[0].get<std::string>());
        m->scores_.push_back(entry[1].get<double>());
        m->min_score_ = std::min(m->min_score_, m->scores_.back());
    }
    if (pieces.empty()) m->min_score_ = 0;
    // UINT64_MAX marks an absent unk_id. A present one must be below the vocabulary size, so the
    // narrowing to 32 bits loses nothing.
    VANTOREL_ASSIGN_OR_RETURN(uint64_t unk, config::get_uint(j, "unk_id", UINT64_MAX, what));
    if (unk != UINT64_MAX) {
        if (unk >= pieces.size()) {
            return make_error("Unigram model: unk_id {} is outside the vocabulary", unk);
        }
        m->unk_id_ = static_cast<uint32_t>(unk);
    }
    VANTOREL_ASSIGN_OR_RETURN(m->byte_fallback_, config::get_bool(j, "byte_fallback", false, what));
    size_t piece_bytes = 0;
    for (const std::string& p : pieces) piece_bytes += p.size();
    // A node per byte at most: reserving once spares the rehashes of a growing trie.
    m->edges_.reserve(piece_bytes);
    m->terminal_.reserve(piece_bytes + 1);
    // Node 0 is the root. terminal_ has one element per node, so its size is also the number of
    // the next new node.
    m->terminal_.push_back(-1);
    for (size_t id = 0; id < pieces.size(); ++id) {
        uint32_t node = 0;
        for (char c : pieces[id]) {
            const uint64_t key = uint64_t{node} << 8 | static_cast<unsigned char>(c);
            // After "a" makes node 1 under key 0x061, "ab" reuses it and makes node 2 under key
            // 0x162. Growing terminal_ only on insertion keeps node numbers and indices in step.
            auto [it, inserted] =
                m->edges_.try_emplace(key, static_cast<uint32_t>(m->terminal_.size()));
            if (inserted) m->terminal_.push_back(-1);
            node = it->second;
        }
        // An empty piece would end at the root, which has to stay non-terminal. Of equal pieces,
        // the last one's id remains.
        if (!pieces[id].empty()) m->terminal_[node] = static_cast<int64_t>(id);
    }
    // Must follow the trie loop, since it moves the strings away.
    VANTOREL_ASSIGN_OR_RETURN(m->vocab_, Vocab::from_list(std::move(pieces), what));
    return std::unique_ptr<const TokenizerModel>(std::move(m));
}

Result<std::vector<Token>> UnigramModel::tokenize(std::string_view piece) const {
    std::vector<Token> out;
    if (piece.empty()) return out;
    // The last entry of the best cut ending at a position, with that cut's total score; starts_at
    // is -1 while no cut reaches the position.
    struct Node {
        uint32_t id = 0;
        double score = 0;
        ptrdiff_t starts_at = -1;
    };
    const size_t n = piece.size();
    std::vector<Node> best(n + 1);
    // With a lowest entry score of -12, an unknown character scores -22.
    const double unk_score = min_score_ - kUnknownPenalty;
    // Steps by whole characters. Each round makes start + char_len reachable, by a one-character
    // entry or the unknown token, so best[start] is filled before it is read.
    for (size_t start = 0; start < n;) {
        const double here = best[start].score;
        const size_t char_len = decode_utf8(piece, start).len;
        bool has_single = false;
        uint32_t node = 0;
        for (size_t end = start; end < n; ++end) {
            auto it = edges_.find(uint64_t{node} << 8 | static_cast<unsigned char>(piece[end]));
            // No entry continues with this byte, so no longer one can match from here either.
            if (it == edges_.end()) break;
            node = it->second;
            const int64_t term = terminal_[node];
            if (term < 0) continue;
            // A duplicated piece resolves to the id the vocabulary gives its text.
            const uint32_t id = vocab_.find(piece.substr(start, end + 1 - start))
                                    .value_or(static_cast<uint32_t>(term));
            Node& target = best[end + 1];
            const double candidate = here + scores_[id];
            // Strictly greater: on a tie the cut found first stays, which is the one whose last
            // entry starts earlier.
            if (target.starts_at < 0 || candidate > target.score) {
                target = Node{id, candidate, static_cast<ptrdiff_t>(start)};
            }
            if (end + 1 - start == char_len) has_single = true;
        }
        if (!has_single) {
            if (!unk_id_)
                return make_error("Unigram: a character is not covered and there is no unk_id");
            Node& target = best[start + char_len];
            const double candidate = here + unk_score;
            if (target.starts_at < 0 || candidate > target.score) {
                target = Node{*unk_id_, candidate, static_cast<ptrdiff_t>(start)};
            }
        }
        start += char_len;
    }
    // Walk back from the end; neighbouring unknown pieces fuse into one.
    std::vector<std::pair<size_t, size_t>> ranges;
    std::vector<bool> unknown;
    for (size_t end = n; end > 0;) {
        const Node& nd = best[end];
        const auto start = static_cast<size_t>(nd.starts_at);
        const bool unk = unk_id_ && nd.id == *unk_id_;
        // Ranges are collected right to left, so fusing moves the start of the last one back: [3,
        // 6) followed by [0, 3) becomes [0, 6).
        if (unk && !unknown.empty() && unknown.back()) {
            ranges.back().first = start;
        } else {
            ranges.push_back({start, end});
            unknown.push_back(unk);
        }
        end = start;
    }
    // Reads the ranges backwards to restore text order.
    for (size_t k = ranges.size(); k-- > 0;) {
        const auto [b, e] = ranges[k];
        const std::string_view text = piece.substr(b, e - b);
        if (auto id = vocab_.find(text)) {
            out.push_back(Token{*id, std::string(text), {b, e}});
            continue;
        }
        if (byte_fallback_) {
            std::vector<Token> bytes;
            // "é" is the bytes C3 A9 and becomes <0xC3> and <0xA9>, each carrying the range of the
            // whole text. It is all or nothing: one missing byte token leaves the counts unequal
            // and the text goes to the unknown token.
            for (char c : text) {
                const std::string name = fmt::format("<0x{:02X}>", static_cast<unsigned char>(c));
                auto id = vocab_.find(name);
                if (!id) break;
                bytes.push_back(Token{*id, name, {b, e}});
            }
            if (bytes.size() == text.size()) {
                out.insert(out.end(), bytes.begin(), bytes.end());
                continue;
            }
        }
        if (!unk_id_) return make_error("Unigram: a piece is not covered and there is no unk_id");
        out.push_back(Token{*unk_id_, std::string(text), {b, e}});
    }
    return out;
}

}  // namespace vantorel::ml
