#include "search/keyword_pick.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "core/prefetch.h"
#include "core/saturating.h"
#include "ml/tensor/compute_pool.h"

namespace vantorel::search {

namespace {

// Chunks per pool part of the phrase tests, each of which reads a whole text: a few hundred
// microseconds, so that a batch of the usual size stays on the calling thread.
constexpr int64_t kPhraseTestGrain = 256;
// How many tests ahead the phrase tests ask for a chunk's row (its text at half the distance).
constexpr int64_t kPhrasePrefetch = 8;
constexpr size_t kCacheLine = 64;
// A front under 1/16 of its range is picked by heap (one comparison for most chunks).
constexpr size_t kHeapShare = 16;
// The first batch of phrase tests is at least this large: enough to share over the pool.
constexpr size_t kMinPhraseBatch = 64;
// Scores sampled, evenly over the scored positions, for the pick's first threshold.
constexpr size_t kThresholdSample = 512;
// The threshold pays only past four samples' worth of scores, with at most 1/64 of them wanted.
constexpr size_t kThresholdMinScoredSamples = 4;
constexpr size_t kThresholdMaxWantedShare = 64;
// A sample in which under a quarter of the probed positions scored says too little.
constexpr size_t kThresholdMinSampleShare = 4;
// About 4 x `wanted` chunks reach the threshold: room for those that the filters turn away.
constexpr size_t kThresholdHeadroom = 4;

bool by_rank(const PickedChunk& a, const PickedChunk& b) {
    return ranks_before(a.chunk, b.chunk);
}

// Gives each chunk its final score: the bound's phrase boost only when the text holds the
// phrase (as an earlier test of the search found, or as found now and kept for later ones).
void test_phrases(std::vector<PickedChunk>& chunks, const PickSource& source) {
    // Per chunk: 0 answered before, else 1 + whether its text holds the phrase.
    std::vector<uint8_t> found(chunks.size(), 0);
    ml::parallel_for(
        static_cast<int64_t>(chunks.size()), kPhraseTestGrain, [&](int64_t begin, int64_t end) {
            thread_local std::string buffer;
            auto record_of = [&](int64_t i) -> const ChunkRecord& {
                return source.chunks[chunks[static_cast<size_t>(i)].chunk.position];
            };
            for (int64_t i = begin; i < end; ++i) {
                // The texts lie scattered: the rows some tests ahead are asked for, then half
                // as far ahead the heads of their texts.
                if (i + kPhrasePrefetch < end) prefetch_line(&record_of(i + kPhrasePrefetch));
                if (i + kPhrasePrefetch / 2 < end) {
                    const std::string& ahead = record_of(i + kPhrasePrefetch / 2).text;
                    prefetch_line(ahead.data());
                    prefetch_line(ahead.data() + std::min<size_t>(ahead.size(), kCacheLine));
                }
                ScoredChunk& c = chunks[static_cast<size_t>(i)].chunk;
                std::optional<bool> phrase =
                    source.verdicts != nullptr ? source.verdicts->find(c.position) : std::nullopt;
                if (!phrase) {
                    const bool foldable = source.cache != nullptr &&
                                          source.cache->phrase_facts(c.position).ascii_foldable;
                    phrase = chunk_has_phrase(source.chunks[c.position].text, source.query, buffer,
                                              foldable);
                    found[static_cast<size_t>(i)] = *phrase ? 2 : 1;
                }
                c.score = c.partial.with_phrase(*phrase);
            }
        });
    if (source.verdicts == nullptr) return;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (found[i] != 0) source.verdicts->add(chunks[i].chunk.position, found[i] == 2);
    }
}

// The chunk's file when it is there and passes the filters; null otherwise.
const FileRecord* file_of(const ScoredChunk& c, const PickSource& source) {
    // The cache's dense ordinals spare a miss on the chunk's row, which lies anywhere.
    const int64_t file_id = source.cache != nullptr && c.position < source.cache->doc_count()
                                ? source.cache->files()[source.cache->file_ordinal(c.position)]
                                : source.chunks[c.position].file_id;
    const FileRecord* file = source.files.find(file_id);
    return file != nullptr && passes_filters(*file, source.filters) ? file : nullptr;
}

// Brings the first `count` chunks of [begin, end) in rank order to its front, sorted.
template <typename It>
void sort_front(It begin, It end, size_t count) {
    const auto mid = begin + static_cast<ptrdiff_t>(count);
    if (mid < end && count * kHeapShare < static_cast<size_t>(end - begin)) {
        std::partial_sort(begin, mid, end, ranks_before);
        return;
    }
    if (mid < end) std::nth_element(begin, mid, end, ranks_before);
    std::sort(begin, mid, ranks_before);
}

// From `pool`, the best `wanted` chunks (at most) whose files pass, in a heap with the last in
// rank order on top. A chunk whose bound does not rank before that last cannot enter.
std::vector<PickedChunk> pick_from(std::vector<ScoredChunk>& pool, size_t wanted,
                                   const PickSource& source) {
    std::vector<PickedChunk> best;
    best.reserve(std::min(wanted, pool.size()));
    auto can_enter = [&](const ScoredChunk& bound) {
        return best.size() < wanted || ranks_before(bound, best.front().chunk);
    };
    auto offer = [&](const PickedChunk& r) { offer_to_best(best, wanted, r, by_rank); };
    // Known scores (the phrase is ruled out) to the front, bounds after them.
    const auto open_begin = std::partition(
        pool.begin(), pool.end(), [](const ScoredChunk& c) { return !c.partial.phrase_possible; });
    const auto known_count = static_cast<size_t>(open_begin - pool.begin());
    // Known scores in rank order, in growing runs, until `wanted` of them pass: nothing after
    // those can enter.
    size_t step = std::max<size_t>(std::min(wanted, known_count), 1);
    for (size_t done = 0; done < known_count && best.size() < wanted;) {
        const size_t count = std::min(step, known_count - done);
        sort_front(pool.begin() + static_cast<ptrdiff_t>(done), open_begin, count);
        for (size_t i = done; i < done + count && best.size() < wanted; ++i) {
            if (const FileRecord* file = file_of(pool[i], source)) offer({pool[i], file});
        }
        done += count;
        step = saturating_mul(step, 2);
    }
    // The others by their bounds, in doubling batches whose phrase tests run over the pool,
    // until no untested bound can enter.
    auto open_end =
        std::remove_if(open_begin, pool.end(), [&](const ScoredChunk& c) { return !can_enter(c); });
    auto open_count = static_cast<size_t>(open_end - open_begin);
    std::vector<PickedChunk> tested;
    step = std::max<size_t>(std::min(wanted, open_count), kMinPhraseBatch);
    for (size_t done = 0; done < open_count;) {
        const size_t count = std::min(step, open_count - done);
        const auto from = open_begin + static_cast<ptrdiff_t>(done);
        sort_front(from, open_end, count);
        tested.clear();
        bool more = true;
        for (auto it = from; it != from + static_cast<ptrdiff_t>(count); ++it) {
            if (!can_enter(*it)) {
                more = false;
                break;
            }
            if (const FileRecord* file = file_of(*it, source)) tested.push_back({*it, file});
        }
        test_phrases(tested, source);
        for (const PickedChunk& r : tested) offer(r);
        if (!more) break;
        done += count;
        step = saturating_mul(step, 2);
        // The bounds that can no longer enter leave before the next batch is sorted.
        open_end = std::remove_if(open_begin + static_cast<ptrdiff_t>(done), open_end,
                                  [&](const ScoredChunk& c) { return !can_enter(c); });
        open_count = static_cast<size_t>(open_end - open_begin);
    }
    return best;
}

// A rank among the sampled scores without the phrase (each below its chunk's final score), or
// nothing when the sample says too little.
std::optional<double> threshold_from(const PositionScores& scores, size_t wanted) {
    std::vector<double> sample;
    sample.reserve(kThresholdSample);
    const size_t stride = scores.positions.size() / kThresholdSample;
    for (size_t k = 0; k < kThresholdSample; ++k) {
        const Partial& p = scores.partials[k * stride];
        if (!std::isnan(p.base)) sample.push_back(p.with_phrase(false));
    }
    if (sample.size() < kThresholdSample / kThresholdMinSampleShare) return std::nullopt;
    const size_t rank =
        std::min(sample.size() - 1,
                 saturating_mul(wanted, kThresholdHeadroom * sample.size()) / scores.count);
    std::nth_element(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(rank), sample.end(),
                     std::greater<>());
    return sample[rank];
}

}  // namespace

std::optional<bool> PhraseVerdicts::find(uint32_t position) const {
    const auto it = std::lower_bound(
        tested_.begin(), tested_.end(), position,
        [](const std::pair<uint32_t, bool>& v, uint32_t p) { return v.first < p; });
    if (it == tested_.end() || it->first != position) return std::nullopt;
    return it->second;
}

void PhraseVerdicts::add(uint32_t position, bool holds) {
    const auto it = std::lower_bound(
        tested_.begin(), tested_.end(), position,
        [](const std::pair<uint32_t, bool>& v, uint32_t p) { return v.first < p; });
    if (it == tested_.end() || it->first != position) tested_.insert(it, {position, holds});
}

std::vector<PickedChunk> pick_in_full(const PositionScores& scores, size_t wanted,
                                      const PickSource& source) {
    std::vector<PickedChunk> all;
    all.reserve(scores.count);
    for (const ScoredChunk& c : scores.chunks()) all.push_back({c, nullptr});
    test_phrases(all, source);
    std::sort(all.begin(), all.end(), by_rank);
    std::vector<PickedChunk> out;
    for (PickedChunk& r : all) {
        if (out.size() >= wanted) break;
        r.file = file_of(r.chunk, source);
        if (r.file != nullptr) out.push_back(r);
    }
    return out;
}

std::vector<PickedChunk> pick_pruned(const PositionScores& scores, size_t wanted,
                                     const PickSource& source) {
    if (wanted == 0) return {};
    // Many candidates: first only those whose score or bound reaches a threshold taken from a
    // sample of the scores without the phrase. When the pick among them fills up with nothing
    // ranking below the threshold, no chunk left out could have entered (each one's final score
    // is below the threshold); otherwise the pick runs over every candidate.
    std::vector<PickedChunk> best;
    bool picked = false;
    const size_t scored = scores.count;
    if (scored > kThresholdSample * kThresholdMinScoredSamples &&
        wanted <= scored / kThresholdMaxWantedShare) {
        if (const std::optional<double> threshold = threshold_from(scores, wanted)) {
            std::vector<ScoredChunk> reaching = scores.chunks(*threshold);
            best = pick_from(reaching, wanted, source);
            picked = best.size() == wanted && best.front().chunk.score >= *threshold;
        }
    }
    if (!picked) {
        std::vector<ScoredChunk> all = scores.chunks();
        best = pick_from(all, wanted, source);
    }
    std::sort(best.begin(), best.end(), by_rank);
    return best;
}

}  // namespace vantorel::search
