/*
 * Loads a BPE vocabulary with its ranked merges and uses them to turn pieces of text into tokens.
 * Parsing resolves each merge to ids once, so merging works on integers: a hash table maps a pair
 * of ids to its rank and resulting id. Tokenizing splits a piece into initial symbols, joins them
 * through a priority queue over an index-linked list, and derives offsets from the symbols' byte
 * lengths. Results for shorter pieces go into a shared cache, whose mutex is held for the lookup
 * and the store but not while merging.
 */
#include "ml/tokenizer/bpe_model.h"

#include <fmt/format.h>

#include <bit>
#include <queue>

#include "core/utf8.h"
#include "ml/tokenizer/config_fields.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::ml {

// The size is a power of two because probing wraps with a mask and home() keeps only the top bits.
// For 50000 merges, 100000 rounds up to 131072 = 2^17 slots and shift_ becomes 47. The table never
// grows, so `merges` must cover all later insertions; earlier contents are dropped.
void BpeModel::MergeTable::reserve(size_t merges) {
    slots_.assign(std::bit_ceil(std::max<size_t>(16, 2 * merges)), Slot{});
    shift_ = 64 - std::countr_zero(slots_.size());
}

size_t BpeModel::MergeTable::home(uint64_t key) const {
    // Fibonacci hashing: the product's top bits depend on every bit of both ids.
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
}

// Needs reserve() first; the empty slots it leaves are what ends the probing. The key is stored
// plus one so that the pair (0, 0), whose key is 0, differs from an empty slot.
void BpeModel::MergeTable::insert_or_assign(uint64_t key, MergeTarget target) {
    const size_t mask = slots_.size() - 1;
    size_t i = home(key);
    while (slots_[i].key_plus_one != 0 && slots_[i].key_plus_one != key + 1) i = (i + 1) & mask;
    slots_[i] = Slot{key + 1, target};
}

const BpeModel::MergeTarget* BpeModel::MergeTable::find(uint64_t key) const {
    // Without reserve() there are no slots, and home() would shift by 64 bits, which is undefined.
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    // An empty slot proves the key absent: entries are never removed, so no gap can open between a
    // key's home and its slot.
    for (size_t i = home(key); slots_[i].key_plus_one != 0; i = (i + 1) & mask) {
        if (slots_[i].key_plus_one == key + 1) return &slots_[i].target;
    }
    return nullptr;
}

// Each merge must join two known tokens into a known one or the load fails, so merge_all() can use
// new_id without checking it.
Result<std::unique_ptr<const TokenizerModel>> BpeModel::parse(const Json& j) {
    constexpr std::string_view what = "BPE model";
    auto m = std::make_unique<BpeModel>();
    VANTOREL_ASSIGN_OR_RETURN(const Json* vocab, config::require(j, "vocab", what));
    VANTOREL_ASSIGN_OR_RETURN(m->vocab_, Vocab::from_object(*vocab, what));
    VANTOREL_ASSIGN_OR_RETURN(m->unk_token_, config::get_opt_string(j, "unk_token", what));
    VANTOREL_ASSIGN_OR_RETURN(m->prefix_,
                              config::get_string(j, "continuing_subword_prefix", "", what));
    VANTOREL_ASSIGN_OR_RETURN(m->suffix_, config::get_string(j, "end_of_word_suffix", "", what));
    VANTOREL_ASSIGN_OR_RETURN(m->fuse_unk_, config::get_bool(j, "fuse_unk", false, what));
    VANTOREL_ASSIGN_OR_RETURN(m->byte_fallback_, config::get_bool(j, "byte_fallback", false, what));
    VANTOREL_ASSIGN_OR_RETURN(m->ignore_merges_, config::get_bool(j, "ignore_merges", false, what));
    if (j.contains("dropout") && !j["dropout"].is_null()) {
        if (!j["dropout"].is_number()) return make_error("BPE model: \"dropout\" must be a number");
        // Dropout makes encoding random; only its "off" values give repeatable ids.
        if (j["dropout"].get<double>() != 0.0) {
            return make_error("BPE model: dropout {} is not supported", j["dropout"].get<double>());
        }
    }
    VANTOREL_ASSIGN_OR_RETURN(const Json* merges, config::require(j, "merges", what));
    if (!merges->is_array()) return make_error("BPE model: \"merges\" must be a list");
    if (merges->size() > kMaxVocabSize) {
        return make_error("BPE model: {} merges exceed the limit of {}", merges->size(),
                          kMaxVocabSize);
    }
    m->merges_.reserve(merges->size());
    uint32_t rank = 0;
    std::string merged;
    for (const Json& item : *merges) {
        std::string_view a, b;
        if (item.is_string()) {
            // get_ref refers to the string inside the JSON, so a and b are views that need no
            // copy.
            const std::string_view s = item.get_ref<const std::string&>();
            const size_t sp = s.find(' ');
            // Exactly one space is allowed. A token that itself contains a space can only be given
            // in the two-element list form.
            if (sp == std::string_view::npos || s.find(' ', sp + 1) != std::string_view::npos) {
                return make_error("BPE model: merge {} is not two tokens: {:?}", rank, s);
            }
            a = s.substr(0, sp);
            b = s.substr(sp + 1);
        } else if (item.is_array() && item.size() == 2 && item[0].is_string() &&
                   item[1].is_string()) {
            a = item[0].get_ref<const std::string&>();
            b = item[1].get_ref<const std::string&>();
        } else {
            return make_error("BPE model: merge {} is neither \"a b\" nor [\"a\", \"b\"]", rank);
        }
        auto a_id = m->vocab_.find(a);
        auto b_id = m->vocab_.find(b);
        if (!a_id || !b_id) {
            return make_error("BPE model: merge {} names a token not in the vocabulary: {:?}", rank,
                              !a_id ? a : b);
        }
        // The right part's continuation prefix disappears inside the merged token.
        merged.assign(a);
        // With the prefix "##", "un" and "##able" make "unable". An empty prefix leaves the right
        // part whole.
        merged.append(b.starts_with(m->prefix_) ? b.substr(m->prefix_.size()) : b);
        auto new_id = m->vocab_.find(merged);
        if (!new_id) {
            return make_error("BPE model: merge {} makes {:?}, which is not in the vocabulary",
                              rank, merged);
        }
        // The rank is the position in the list, counted from 0, so earlier merges win.
        m->merges_.insert_or_assign(pair_key(*a_id, *b_id), MergeTarget{rank, *new_id});
        ++rank;
    }
    return std::unique_ptr<const TokenizerModel>(std::move(m));
}

// Looks up one character at a time, with prefix_ in front unless it is the first and suffix_
// behind if it is the last. A one-character piece therefore gets only the suffix.
Result<std::vector<BpeModel::Symbol>> BpeModel::initial_symbols(std::string_view piece) const {
    std::vector<Symbol> symbols;
    symbols.reserve(piece.size());
    auto add = [&](uint32_t id, size_t len) {
        const auto index = static_cast<ptrdiff_t>(symbols.size());
        symbols.push_back(Symbol{id, len, index - 1, index + 1});
    };
    // A pending unknown token: its id and the bytes it covers (0 when none is pending).
    uint32_t unk_id = 0;
    size_t unk_len = 0;
    std::string s;
    for (size_t i = 0; i < piece.size();) {
        const size_t len = decode_utf8(piece, i).len;
        s.clear();
        if (i > 0) s = prefix_;
        s.append(piece.substr(i, len));
        if (i + len == piece.size()) s.append(suffix_);
        if (auto id = vocab_.find(s)) {
            // A known character ends a pending unknown run, whose symbol must be added first to
            // keep text order.
            if (unk_len > 0) {
                add(unk_id, unk_len);
                unk_len = 0;
            }
            add(*id, len);
        } else {
            bool done = false;
            if (byte_fallback_) {
                std::vector<uint32_t> ids;
                for (char byte : s) {
                    auto id =
                        vocab_.find(fmt::format("<0x{:02X}>", static_cast<unsigned char>(byte)));
                    if (!id) break;
                    ids.push_back(*id);
                }
                // All or nothing: if one byte has no token, none is added and the unknown token is
                // tried. "é" needs both "<0xC3>" and "<0xA9>".
                if (ids.size() == s.size()) {
                    for (uint32_t id : ids) add(id, 1);
                    done = true;
                }
            }
            if (!done && unk_token_) {
                auto id = vocab_.find(*unk_token_);
                if (!id) {
                    return make_error("BPE: unknown token {:?} is not in the vocabulary",
                                      *unk_token_);
                }
                // Two unknown one-byte characters in a row become one symbol of length 2 when
                // fused, otherwise two symbols of length 1.
                if (unk_len > 0 && fuse_unk_) {
                    unk_len += len;
                } else {
                    if (unk_len > 0) add(unk_id, unk_len);
                    unk_id = *id;
                    unk_len = len;
                }
            }
        }
        i += len;
    }
    if (unk_len > 0) add(unk_id, unk_len);
    // add() links each symbol to the one after it, which the last does not have; -1 marks the end
    // of the list.
    if (!symbols.empty()) symbols.back().next = -1;
    return symbols;
}

// Merges in place, the left symbol absorbing the right. With merges "b c" (rank 0) and "a bc"
// (rank 1), "abc" starts with one candidate at position 1. Merging it makes "bc" and queues
// position 0, which then becomes "abc" with length 3.
void BpeModel::merge_all(std::vector<Symbol>& symbols) const {
    struct Candidate {
        size_t pos;
        uint32_t rank;
        uint32_t new_id;
        bool operator<(const Candidate& o) const {
            // std::priority_queue pops the greatest: lowest rank, then leftmost, wins.
            return rank != o.rank ? rank > o.rank : pos > o.pos;
        }
    };
    std::priority_queue<Candidate> queue;
    auto lookup = [&](uint32_t a, uint32_t b) -> const MergeTarget* {
        return merges_.find(pair_key(a, b));
    };
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
        if (auto* m = lookup(symbols[i].id, symbols[i + 1].id)) queue.push({i, m->rank, m->new_id});
    }
    while (!queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        Symbol& cur = symbols[top.pos];
        // Length 0 means the symbol was absorbed by its left neighbour; a negative next means
        // nothing is left to join on its right.
        if (cur.len == 0 || cur.next < 0) continue;
        const auto next_pos = static_cast<size_t>(cur.next);
        const Symbol right = symbols[next_pos];
        // Skip entries made stale by an earlier merge.
        const MergeTarget* now = lookup(cur.id, right.id);
        // With "b c" at rank 0 and "a b" at rank 1, "abc" queues both pairs. After "bc" is made,
        // the entry for "a b" finds the pair "a", "bc" in its place and is dropped.
        if (now == nullptr || now->new_id != top.new_id) continue;
        cur.id = top.new_id;
        cur.len += right.len;
        cur.next = right.next;
        // Kept in the vector as a dead entry, since erasing it now would shift the positions held
        // by the links and the queue.
        symbols[next_pos].len = 0;
        if (right.next >= 0 && static_cast<size_t>(right.next) < symbols.size()) {
            symbols[static_cast<size_t>(right.next)].prev = static_cast<ptrdiff_t>(top.pos);
        }
        // The new symbol forms new pairs with both neighbours. Outdated entries for them stay
        // queued and are filtered out when popped.
        if (cur.prev >= 0) {
            if (auto* m = lookup(symbols[static_cast<size_t>(cur.prev)].id, cur.id)) {
                queue.push({static_cast<size_t>(cur.prev), m->rank, m->new_id});
            }
        }
        if (cur.next >= 0 && static_cast<size_t>(cur.next) < symbols.size()) {
            if (auto* m = lookup(cur.id, symbols[static_cast<size_t>(cur.next)].id)) {
                queue.push({top.pos, m->rank, m->new_id});
            }
        }
    }
    // Leaves prev and next pointing at old positions, so only id and len may be used from here on.
    std::erase_if(symbols, [](const Symbol& s) { return s.len == 0; });
}

Result<std::vector<Token>> BpeModel::tokenize(std::string_view piece) const {
    if (piece.empty()) return std::vector<Token>{};
    // Searches for the piece as it stands, without prefix_ or suffix_. A miss falls through to
    // ordinary merging.
    if (ignore_merges_) {
        if (auto id = vocab_.find(piece)) {
            return std::vector<Token>{Token{*id, std::string(piece), {0, piece.size()}}};
        }
    }
    {
        // The cached tokens are copied into the result before the lock is released, so a clear by
        // another thread cannot affect them.
        std::lock_guard lock(cache_mutex_);
        auto it = cache_.find(std::string(piece));
        if (it != cache_.end()) return it->second;
    }
    // An error returns here, before the store, so failures are not cached.
    VANTOREL_ASSIGN_OR_RETURN(std::vector<Symbol> symbols, initial_symbols(piece));
    merge_all(symbols);
    // Offsets follow the symbols' lengths, as byte tokens count one byte each.
    std::vector<Token> out;
    out.reserve(symbols.size());
    size_t at = 0;
    for (const Symbol& s : symbols) {
        // The text is the vocabulary's, so it can carry a prefix or suffix the piece lacks, while
        // the offsets count piece bytes: "hug" and "s" give {0, 3} and {3, 4}.
        out.push_back(Token{s.id, std::string(vocab_.token(s.id).value_or("")), {at, at + s.len}});
        at += s.len;
    }
    // Longer pieces are merged afresh on each call, which bounds the size of a cache key.
    if (piece.size() <= 256) {
        std::lock_guard lock(cache_mutex_);
        if (cache_.size() >= kCacheCapacity) cache_.clear();
        // If another thread stored the same piece meanwhile, emplace leaves that entry in place.
        cache_.emplace(std::string(piece), out);
    }
    return out;
}

}  // namespace vantorel::ml
