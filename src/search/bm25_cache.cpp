#include "search/bm25_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "ml/tensor/compute_pool.h"
#include "search/bm25_weight.h"
#include "search/run_pairs.h"
#include "search/token_hash.h"
#include "search/tokenize.h"

namespace vantorel::search {

uint32_t ChunkTerms::count(TermId term) const {
    auto it = std::lower_bound(term_counts.begin(), term_counts.end(), term,
                               [](const TermCount& p, TermId t) { return p.term < t; });
    return it != term_counts.end() && it->term == term ? it->count : 0;
}

uint64_t ChunkTerms::count_in_range(TermId first, TermId last) const {
    auto it = std::lower_bound(term_counts.begin(), term_counts.end(), first,
                               [](const TermCount& p, TermId t) { return p.term < t; });
    uint64_t n = 0;
    for (; it != term_counts.end() && it->term < last; ++it) n += it->count;
    return n;
}

ChunkTerms BM25Cache::entry(size_t position) const {
    const auto begin = static_cast<ptrdiff_t>(pair_starts_[position]);
    const auto end = static_cast<ptrdiff_t>(pair_starts_[position + 1]);
    return {std::span<const TermCount>(pairs_.data() + begin, static_cast<size_t>(end - begin)),
            static_cast<double>(lengths_[position])};
}

std::string_view BM25Cache::term(TermId id) const {
    return std::string_view(term_bytes_)
        .substr(term_starts_[id], term_starts_[id + 1] - term_starts_[id]);
}

std::optional<TermId> BM25Cache::term_id(std::string_view token) const {
    const auto [first, last] = prefix_range(token);
    // The shortest token with this prefix comes first: the token itself when it is known.
    if (first < last && term(first) == token) return first;
    return std::nullopt;
}

std::pair<TermId, TermId> BM25Cache::prefix_range(std::string_view prefix) const {
    const auto n = static_cast<TermId>(unique_terms());
    TermId lo = 0;
    TermId hi = n;
    // The first term not below the prefix.
    while (lo < hi) {
        const TermId mid = lo + (hi - lo) / 2;
        if (term(mid) < prefix) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    const TermId first = lo;
    hi = n;
    // The first term from `first` on that does not start with the prefix.
    while (lo < hi) {
        const TermId mid = lo + (hi - lo) / 2;
        if (term(mid).starts_with(prefix)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return {first, lo};
}

uint64_t BM25Cache::doc_freq(std::string_view token) const {
    const auto id = term_id(token);
    return id ? doc_freq(*id) : 0;
}

std::span<const uint32_t> BM25Cache::postings(TermId id) const {
    return std::span<const uint32_t>(postings_.data() + posting_starts_[id],
                                     posting_starts_[id + 1] - posting_starts_[id]);
}

std::span<const uint8_t> BM25Cache::posting_counts(TermId id) const {
    return std::span<const uint8_t>(posting_counts_.data() + posting_starts_[id],
                                    posting_starts_[id + 1] - posting_starts_[id]);
}

std::span<const uint32_t> BM25Cache::file_chunks(int64_t file_id) const {
    auto it = std::lower_bound(file_ids_.begin(), file_ids_.end(), file_id);
    if (it == file_ids_.end() || *it != file_id) return {};
    const auto k = static_cast<size_t>(it - file_ids_.begin());
    return std::span<const uint32_t>(file_positions_.data() + file_starts_[k],
                                     file_starts_[k + 1] - file_starts_[k]);
}

size_t BM25Cache::memory_bytes() const {
    auto bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    return term_bytes_.capacity() + bytes(term_starts_) + bytes(pairs_) + bytes(pair_starts_) +
           bytes(lengths_) + bytes(phrase_facts_) + bytes(filter_words_) + bytes(filter_starts_) +
           bytes(postings_) + bytes(posting_counts_) + bytes(posting_starts_) +
           bytes(block_top_counts_) + bytes(block_least_lengths_) + bytes(block_top_weights_) +
           bytes(block_top_dampings_) + bytes(loose_postings_) + bytes(loose_starts_) +
           bytes(file_ids_) + bytes(file_starts_) + bytes(file_positions_) + bytes(file_ordinals_);
}

namespace {

// Runs parallel_for and hands the first exception a part threw to the calling thread (a part
// runs on a pool worker, where an escaping exception would end the process).
void parallel_for_rethrowing(int64_t n, int64_t grain,
                             const std::function<void(int64_t, int64_t)>& fn,
                             int parts_per_thread) {
    std::mutex mutex;
    std::exception_ptr failure;  // guarded by mutex
    ml::parallel_for(
        n, grain,
        [&](int64_t begin, int64_t end) {
            try {
                fn(begin, end);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
            }
        },
        parts_per_thread);
    if (failure) std::rethrow_exception(failure);
}

// The tokens of a run of consecutive chunks: their own vocabulary (local ids in order of first
// sight), each chunk's (local id, count) pairs in order of first sight, and each local term's
// number of chunks. Filled by one thread.
class Block {
  public:
    size_t begin = 0;  // the chunk positions [begin, end)
    size_t end = 0;

    std::string bytes;                  // local term i is bytes[starts[i], starts[i + 1])
    std::vector<uint64_t> starts{0};    //
    std::vector<uint32_t> chunk_count;  // local term → chunks holding it; later a cursor
    std::vector<TermCount> pairs;       // every chunk's pairs, chunk after chunk
    std::vector<uint32_t> pairs_per_chunk;
    std::vector<uint32_t> words_per_chunk;
    std::vector<uint8_t> phrase_facts;   // per chunk: 1 ascii_foldable, 2 implies_tokens
    std::vector<uint64_t> filter_words;  // every chunk's run-pair filter, chunk after chunk
    std::vector<uint32_t> filter_words_per_chunk;
    std::vector<TermId> global;  // local term → term id, after the vocabularies merge

    size_t terms() const { return starts.size() - 1; }
    std::string_view term(size_t i) const {
        return std::string_view(bytes).substr(starts[i], starts[i + 1] - starts[i]);
    }

    void read(std::span<const ChunkRecord> chunks) {
        const size_t n = end - begin;
        pairs_per_chunk.reserve(n);
        words_per_chunk.reserve(n);
        phrase_facts.reserve(n);
        filter_words_per_chunk.reserve(n);
        // Room for the pairs up front: growing a list of millions of pairs would copy it again
        // and again. A chunk has about one distinct token per twelve bytes of text; this leaves
        // slack, and pages never written are never made resident.
        size_t text_bytes = 0;
        for (size_t c = begin; c < end; ++c) text_bytes += chunks[c].text.size();
        pairs.reserve(text_bytes / 6 + 16);
        // About one run pair per six bytes, a byte of filter each.
        filter_words.reserve(text_bytes / 40 + 16);
        for (size_t c = begin; c < end; ++c) {
            const std::string& text = chunks[c].text;
            chunk_first_pair_ = pairs.size();
            const auto chunk = static_cast<uint32_t>(c - begin);
            const size_t words =
                tokenize_each(text, [&](std::string_view token) { add(token, chunk); });
            pairs_per_chunk.push_back(static_cast<uint32_t>(pairs.size() - chunk_first_pair_));
            words_per_chunk.push_back(static_cast<uint32_t>(std::min<size_t>(words, UINT32_MAX)));
            const PhraseFacts facts = search::phrase_facts(text);
            phrase_facts.push_back(static_cast<uint8_t>((facts.ascii_foldable ? 1 : 0) |
                                                        (facts.implies_tokens ? 2 : 0)));
            // Only the phrase test's ASCII path (foldable texts) can go by the filter.
            size_t filter_size = 0;
            if (facts.ascii_foldable) {
                pair_hashes_.clear();
                for_each_run_pair(text, [&](uint64_t h) { pair_hashes_.push_back(h); });
                filter_size = run_pair_filter_words(pair_hashes_.size());
                const size_t first = filter_words.size();
                filter_words.resize(first + filter_size, 0);
                const std::span<uint64_t> filter(filter_words.data() + first, filter_size);
                for (uint64_t h : pair_hashes_) add_to_run_pair_filter(filter, h);
            }
            filter_words_per_chunk.push_back(static_cast<uint32_t>(filter_size));
        }
        // Each chunk holds a term in one pair: its pairs count the chunks holding it.
        chunk_count.assign(terms(), 0);
        for (const TermCount& p : pairs) ++chunk_count[p.term];
        // The hash table is only needed while reading.
        slots_ = {};
        seen_ = {};
        pair_hashes_ = {};
    }

  private:
    // What reading keeps of a local term, in one record so that a token costs one cache line
    // beyond its slot and its bytes: its hash, where its bytes are, the last chunk it was seen
    // in and its pair there.
    struct Seen {
        size_t hash;
        uint64_t offset;  // its bytes are bytes[offset, offset + size)
        uint64_t size;
        uint32_t last_chunk;
        uint32_t pair_in_chunk;  // its pair is pairs[chunk_first_pair_ + pair_in_chunk]
    };

    // A slot holds local id + 1 in its low half and the top half of the term's hash above it,
    // so a probe past other terms reads no record of theirs; 0 is an empty slot.
    static uint64_t slot_of(uint32_t id, size_t hash) {
        return (uint64_t{hash >> 32} << 32) | (uint64_t{id} + 1);
    }

    void add(std::string_view token, uint32_t chunk) {
        const size_t h = token_hash(token);
        const uint64_t tag = uint64_t{h >> 32} << 32;
        if (slots_.empty()) slots_.assign(1024, 0u);
        const size_t mask = slots_.size() - 1;
        uint32_t id = 0;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const uint64_t slot = slots_[i];
            if (slot == 0) {
                id = static_cast<uint32_t>(terms());
                seen_.push_back({h, bytes.size(), token.size(), UINT32_MAX, 0});
                bytes.append(token);
                starts.push_back(bytes.size());
                slots_[i] = slot_of(id, h);
                if (terms() * 2 > slots_.size()) {
                    grow_token_slots(slots_, [this](uint64_t s) {
                        return seen_[static_cast<uint32_t>(s) - 1].hash;
                    });
                }
                break;
            }
            if ((slot & 0xFFFFFFFF00000000ull) != tag) continue;
            const Seen& candidate = seen_[static_cast<uint32_t>(slot) - 1];
            if (candidate.hash == h && candidate.size == token.size() &&
                std::memcmp(bytes.data() + candidate.offset, token.data(), token.size()) == 0) {
                id = static_cast<uint32_t>(slot) - 1;
                break;
            }
        }
        Seen& seen = seen_[id];
        if (seen.last_chunk == chunk) {
            ++pairs[chunk_first_pair_ + seen.pair_in_chunk].count;
            return;
        }
        seen.last_chunk = chunk;
        seen.pair_in_chunk = static_cast<uint32_t>(pairs.size() - chunk_first_pair_);
        pairs.push_back({id, 1});
    }

    std::vector<uint64_t> slots_;        // open addressing: see slot_of
    std::vector<Seen> seen_;             // local term → what reading keeps of it
    size_t chunk_first_pair_ = 0;        // the first pair of the chunk being read
    std::vector<uint64_t> pair_hashes_;  // the chunk being read's run pairs
};

// One local term on its way to a term id: the first eight bytes in big-endian order make most
// comparisons one integer comparison.
struct TermRef {
    uint64_t key;
    uint32_t block;
    uint32_t local;
};

uint64_t sort_key(std::string_view t) {
    uint64_t k = 0;
    for (size_t i = 0; i < 8; ++i) {
        k <<= 8;
        if (i < t.size()) k |= static_cast<unsigned char>(t[i]);
    }
    return k;
}

}  // namespace

class BM25CacheBuilder {
  public:
    static BM25Cache build(std::span<const ChunkRecord> chunks, uint64_t generation);
};

BM25Cache BM25CacheBuilder::build(std::span<const ChunkRecord> chunks, uint64_t generation) {
    BM25Cache cache(generation);
    const size_t n = chunks.size();
    if (n == 0) return cache;
    if (n >= UINT32_MAX) throw std::length_error("too many chunks for one keyword cache");

    // 1. Tokenise runs of chunks, each with its own vocabulary: one run per thread and a few
    // more to even out uneven texts.
    const int threads = ml::in_parallel_part() ? 1 : std::max(1, ml::compute_threads());
    const size_t block_count = std::min<size_t>(n, threads == 1 ? 1 : size_t(threads) * 2);
    std::vector<Block> blocks(block_count);
    for (size_t b = 0; b < block_count; ++b) {
        blocks[b].begin = n * b / block_count;
        blocks[b].end = n * (b + 1) / block_count;
    }
    parallel_for_rethrowing(
        static_cast<int64_t>(block_count), 1,
        [&](int64_t first, int64_t last) {
            for (int64_t b = first; b < last; ++b) blocks[static_cast<size_t>(b)].read(chunks);
        },
        2);

    // 2. Number the distinct tokens of all runs in byte order. Terms fall into 256 buckets by
    // their first byte; ranges of buckets with about equal numbers of terms are sorted on their
    // own, and since the ranges follow each other in byte order their ids simply follow on.
    std::vector<uint64_t> bucket_sizes(256, 0);
    size_t local_terms = 0;
    for (const Block& b : blocks) {
        for (size_t i = 0; i < b.terms(); ++i)
            ++bucket_sizes[static_cast<unsigned char>(b.bytes[b.starts[i]])];
        local_terms += b.terms();
    }
    const size_t range_count = threads == 1 ? 1 : size_t(threads) * 4;
    std::vector<size_t> range_end_bucket;  // range r covers buckets [end[r - 1], end[r])
    {
        uint64_t seen = 0;
        for (size_t bucket = 0; bucket < 256; ++bucket) {
            seen += bucket_sizes[bucket];
            const size_t r = range_end_bucket.size();
            if (seen * range_count >= local_terms * (r + 1) || bucket == 255)
                range_end_bucket.push_back(bucket + 1);
        }
    }
    const size_t ranges = range_end_bucket.size();
    std::vector<uint8_t> range_of_bucket(256);
    for (size_t r = 0, bucket = 0; r < ranges; ++r)
        for (; bucket < range_end_bucket[r]; ++bucket) range_of_bucket[bucket] = uint8_t(r);

    for (Block& b : blocks) b.global.assign(b.terms(), 0);
    std::vector<std::vector<TermRef>> range_terms(ranges);
    std::vector<uint64_t> range_unique(ranges, 0);
    std::vector<uint64_t> range_bytes(ranges, 0);
    parallel_for_rethrowing(
        static_cast<int64_t>(ranges), 1,
        [&](int64_t first, int64_t last) {
            for (auto r = static_cast<size_t>(first); r < static_cast<size_t>(last); ++r) {
                std::vector<TermRef>& refs = range_terms[r];
                for (size_t bi = 0; bi < blocks.size(); ++bi) {
                    const Block& b = blocks[bi];
                    for (size_t i = 0; i < b.terms(); ++i) {
                        const auto bucket = static_cast<unsigned char>(b.bytes[b.starts[i]]);
                        if (range_of_bucket[bucket] != r) continue;
                        refs.push_back({sort_key(b.term(i)), uint32_t(bi), uint32_t(i)});
                    }
                }
                auto text = [&](const TermRef& t) { return blocks[t.block].term(t.local); };
                std::sort(refs.begin(), refs.end(), [&](const TermRef& a, const TermRef& b) {
                    if (a.key != b.key) return a.key < b.key;
                    return text(a) < text(b);
                });
                // Equal terms of different runs are neighbours now: count each once.
                uint64_t unique = 0;
                uint64_t bytes = 0;
                for (size_t k = 0; k < refs.size(); ++k) {
                    if (k == 0 || refs[k].key != refs[k - 1].key ||
                        text(refs[k]) != text(refs[k - 1])) {
                        ++unique;
                        bytes += text(refs[k]).size();
                    }
                    blocks[refs[k].block].global[refs[k].local] = static_cast<TermId>(unique - 1);
                }
                range_unique[r] = unique;
                range_bytes[r] = bytes;
            }
        },
        1);

    std::vector<uint64_t> range_first_id(ranges + 1, 0);
    std::vector<uint64_t> range_first_byte(ranges + 1, 0);
    for (size_t r = 0; r < ranges; ++r) {
        range_first_id[r + 1] = range_first_id[r] + range_unique[r];
        range_first_byte[r + 1] = range_first_byte[r] + range_bytes[r];
    }
    const uint64_t unique_terms = range_first_id[ranges];
    if (unique_terms >= UINT32_MAX) throw std::length_error("too many distinct tokens");
    cache.term_bytes_.resize(range_first_byte[ranges]);
    cache.term_starts_.resize(unique_terms + 1);
    cache.term_starts_[unique_terms] = range_first_byte[ranges];
    parallel_for_rethrowing(
        static_cast<int64_t>(ranges), 1,
        [&](int64_t first, int64_t last) {
            for (auto r = static_cast<size_t>(first); r < static_cast<size_t>(last); ++r) {
                const std::vector<TermRef>& refs = range_terms[r];
                uint64_t id = range_first_id[r];
                uint64_t at = range_first_byte[r];
                for (size_t k = 0; k < refs.size(); ++k) {
                    Block& b = blocks[refs[k].block];
                    const TermId local_unique = b.global[refs[k].local];
                    b.global[refs[k].local] = static_cast<TermId>(range_first_id[r] + local_unique);
                    if (range_first_id[r] + local_unique != id) continue;  // written already
                    const std::string_view t = b.term(refs[k].local);
                    cache.term_starts_[id] = at;
                    std::memcpy(cache.term_bytes_.data() + at, t.data(), t.size());
                    at += t.size();
                    ++id;
                }
            }
        },
        1);
    range_terms = {};

    // 3. Postings: term t's chunks follow each other from posting_starts_[t], the runs in chunk
    // order, so every list ascends. Each local term's chunk count becomes the cursor where its
    // run writes.
    cache.posting_starts_.assign(unique_terms + 1, 0);
    for (const Block& b : blocks)
        for (size_t i = 0; i < b.terms(); ++i)
            cache.posting_starts_[b.global[i] + 1] += b.chunk_count[i];
    for (size_t t = 0; t < unique_terms; ++t)
        cache.posting_starts_[t + 1] += cache.posting_starts_[t];
    if (cache.posting_starts_[unique_terms] >= UINT32_MAX)
        throw std::length_error("too many chunk tokens for one keyword cache");
    {
        std::vector<uint64_t> next(cache.posting_starts_.begin(), cache.posting_starts_.end() - 1);
        for (Block& b : blocks) {
            for (size_t i = 0; i < b.terms(); ++i) {
                const uint64_t at = next[b.global[i]];
                next[b.global[i]] += b.chunk_count[i];
                b.chunk_count[i] = static_cast<uint32_t>(at);  // fits: below the pair count
            }
        }
    }

    // 4. The entries: each run's pairs get term ids, are sorted by them and copied into place.
    cache.pair_starts_.resize(n + 1);
    cache.lengths_.resize(n);
    cache.phrase_facts_.resize(n);
    cache.filter_starts_.resize(n + 1);
    cache.filter_starts_[0] = 0;
    cache.pair_starts_[0] = 0;
    uint64_t total_words = 0;
    for (const Block& b : blocks) {
        for (size_t c = 0; c < b.end - b.begin; ++c) {
            cache.pair_starts_[b.begin + c + 1] =
                cache.pair_starts_[b.begin + c] + b.pairs_per_chunk[c];
            cache.lengths_[b.begin + c] = b.words_per_chunk[c];
            cache.phrase_facts_[b.begin + c] = b.phrase_facts[c];
            cache.filter_starts_[b.begin + c + 1] =
                cache.filter_starts_[b.begin + c] + b.filter_words_per_chunk[c];
            total_words += b.words_per_chunk[c];
        }
    }
    cache.pairs_.resize(cache.pair_starts_[n]);
    cache.filter_words_.resize(cache.filter_starts_[n]);
    cache.postings_.resize(cache.posting_starts_[unique_terms]);
    cache.posting_counts_.resize(cache.posting_starts_[unique_terms]);
    parallel_for_rethrowing(
        static_cast<int64_t>(block_count), 1,
        [&](int64_t first, int64_t last) {
            for (auto bi = static_cast<size_t>(first); bi < static_cast<size_t>(last); ++bi) {
                Block& b = blocks[bi];
                std::copy(b.filter_words.begin(), b.filter_words.end(),
                          cache.filter_words_.begin() +
                              static_cast<ptrdiff_t>(cache.filter_starts_[b.begin]));
                size_t k = 0;
                for (size_t c = 0; c < b.end - b.begin; ++c) {
                    const auto position = static_cast<uint32_t>(b.begin + c);
                    TermCount* out = cache.pairs_.data() + cache.pair_starts_[position];
                    const size_t count = b.pairs_per_chunk[c];
                    for (size_t j = 0; j < count; ++j, ++k) {
                        const uint32_t local = b.pairs[k].term;
                        const uint32_t at = b.chunk_count[local]++;
                        cache.postings_[at] = position;
                        cache.posting_counts_[at] =
                            static_cast<uint8_t>(std::min<uint32_t>(b.pairs[k].count, 255));
                        out[j] = {b.global[local], b.pairs[k].count};
                    }
                    std::sort(out, out + count, [](const TermCount& x, const TermCount& y) {
                        return x.term < y.term;
                    });
                }
                b = Block();  // its memory is no longer needed
            }
        },
        1);

    // The postings' blocks: each one's highest count and least chunk length, and the highest
    // damped saturation and damping of its entries (at the mean length, known here), each
    // rounded up so that a bound from them is never below a score worked out in doubles.
    cache.avg_len_ = total_words == 0 ? 1.0 : static_cast<double>(total_words) / double(n);
    {
        const size_t postings = cache.postings_.size();
        const size_t blocks_of_postings =
            (postings + BM25Cache::kPostingBlock - 1) / BM25Cache::kPostingBlock;
        cache.block_top_counts_.assign(blocks_of_postings, 0);
        cache.block_least_lengths_.assign(blocks_of_postings, UINT32_MAX);
        cache.block_top_weights_.assign(blocks_of_postings, 0.0F);
        cache.block_top_dampings_.assign(blocks_of_postings, 0.0F);
        auto rounded_up = [](double v) {
            const auto f = static_cast<float>(v);
            return static_cast<double>(f) >= v ? f : std::nextafter(f, HUGE_VALF);
        };
        parallel_for_rethrowing(
            static_cast<int64_t>(blocks_of_postings), 1024,
            [&](int64_t first, int64_t last) {
                for (auto bi = static_cast<size_t>(first); bi < static_cast<size_t>(last); ++bi) {
                    const size_t end = std::min(postings, (bi + 1) * BM25Cache::kPostingBlock);
                    uint8_t top = 0;
                    uint32_t least = UINT32_MAX;
                    double weight = 0.0;
                    double damping = 0.0;
                    for (size_t j = bi * BM25Cache::kPostingBlock; j < end; ++j) {
                        const uint8_t count = cache.posting_counts_[j];
                        const uint32_t length = cache.lengths_[cache.postings_[j]];
                        top = std::max(top, count);
                        least = std::min(least, length);
                        const double d = length_damping(length);
                        const double tf = std::min<uint32_t>(count, kTfCap);
                        weight = std::max(weight, bm25_saturation(tf, length, cache.avg_len_) * d);
                        damping = std::max(damping, d);
                    }
                    cache.block_top_counts_[bi] = top;
                    cache.block_least_lengths_[bi] = least;
                    cache.block_top_weights_[bi] = rounded_up(weight);
                    cache.block_top_dampings_[bi] = rounded_up(damping);
                }
            },
            1);
    }

    // 5. Per term the chunks of its postings whose phrase facts do not imply tokens, read off
    // those chunks' entries (few): counted per term, then filled in chunk order, so that each
    // list ascends.
    cache.loose_starts_.assign(unique_terms + 1, 0);
    std::vector<uint32_t> loose_chunks;
    for (size_t i = 0; i < n; ++i) {
        if ((cache.phrase_facts_[i] & 2) != 0) continue;
        loose_chunks.push_back(static_cast<uint32_t>(i));
        for (const TermCount& tc : cache.entry(i).term_counts) ++cache.loose_starts_[tc.term + 1];
    }
    for (size_t t = 0; t < unique_terms; ++t) cache.loose_starts_[t + 1] += cache.loose_starts_[t];
    cache.loose_postings_.resize(cache.loose_starts_[unique_terms]);
    {
        std::vector<uint64_t> next(cache.loose_starts_.begin(), cache.loose_starts_.end() - 1);
        for (const uint32_t position : loose_chunks) {
            for (const TermCount& tc : cache.entry(position).term_counts)
                cache.loose_postings_[next[tc.term]++] = position;
        }
    }

    // 6. The chunks of each file.
    std::vector<uint32_t> by_file(n);
    for (size_t i = 0; i < n; ++i) by_file[i] = static_cast<uint32_t>(i);
    std::stable_sort(by_file.begin(), by_file.end(),
                     [&](uint32_t a, uint32_t b) { return chunks[a].file_id < chunks[b].file_id; });
    cache.file_starts_.push_back(0);
    for (size_t k = 0; k < n; ++k) {
        const int64_t file = chunks[by_file[k]].file_id;
        if (k > 0 && file == cache.file_ids_.back()) continue;
        if (k > 0) cache.file_starts_.push_back(k);
        cache.file_ids_.push_back(file);
    }
    cache.file_starts_.push_back(n);
    cache.file_ordinals_.resize(n);
    for (size_t k = 0; k < cache.file_ids_.size(); ++k) {
        for (uint64_t j = cache.file_starts_[k]; j < cache.file_starts_[k + 1]; ++j)
            cache.file_ordinals_[by_file[j]] = static_cast<uint32_t>(k);
    }
    cache.file_positions_ = std::move(by_file);
    return cache;
}

BM25Cache build_bm25_cache_from_chunks(std::span<const ChunkRecord> chunks, uint64_t generation) {
    return BM25CacheBuilder::build(chunks, generation);
}

}  // namespace vantorel::search
