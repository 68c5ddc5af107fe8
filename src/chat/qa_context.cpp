/*
 * Finds the chunks an answer is written from and shapes them into numbered prompt excerpts. A
 * question is widened and retrieved once; if the best score is weak and no file is pinned, a
 * generated passage drives a second retrieval. Each retrieval runs a semantic and a hybrid search,
 * then merges, re-ranks, thins out and extends the hits. The gathering and refining logic receives
 * its searches, generation, re-ranking and chunk reads as callables, so it keeps to the order of
 * steps and the choice between results.
 */
#include "chat/qa_context.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "chat/followups.h"
#include "core/logging.h"
#include "core/unicode_library.h"
#include "core/utf8.h"
#include "search/query_expansion.h"

namespace vantorel::chat {
namespace {

constexpr const char* kQaContextLogTarget = "app_lib::chat";
constexpr size_t kHitsPerMode = 32;
constexpr size_t kDedupeKeyChars = 240;
constexpr size_t kFloorKeepFirst = 5;
constexpr double kScoreFloor = 0.05;
constexpr size_t kRankedHits = 17;
// Room for the 17 ranked hits and the three neighbours that refine_hits may ask for: chunk 0 and
// the chunks on either side of the top hit.
constexpr size_t kContextHits = 20;

void ascii_lower_into(std::string& out, std::string_view text) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Returns a view into `text`, cut on a character boundary so that the engine never gets half a
// character.
std::string_view bounded_query(std::string_view text) {
    return text.substr(0, floor_char_boundary(text, search::SearchEngine::kMaxQueryBytes));
}

search::SearchFilters qa_filters(search::SearchMode mode, std::string_view question,
                                 const std::optional<std::string>& expansion,
                                 std::span<const int64_t> pinned) {
    search::SearchFilters f;
    f.mode = std::string(search::search_mode_name(mode));
    // The filter only asks whether a file is listed: the order and repeats of the pins do not
    // matter, and a sorted list without repeats is the shortest to scan.
    f.file_ids.assign(pinned.begin(), pinned.end());
    std::sort(f.file_ids.begin(), f.file_ids.end());
    f.file_ids.erase(std::unique(f.file_ids.begin(), f.file_ids.end()), f.file_ids.end());
    f.no_auto_type_filter = true;
    f.raw_query = std::string(question);
    // The expansion travels only in this field; the search text passed to the engine is the same
    // in both retrievals. It is bounded separately because the question plus a passage can exceed
    // the query limit.
    if (expansion) f.semantic_query = std::string(bounded_query(*expansion));
    f.skip_expansion = true;
    return f;
}

}  // namespace

std::string qa_expand_query(std::string_view question) {
    std::string out = search::expand_query(question);
    if (std::optional<std::string> dates = search::expand_dates(question)) {
        out += ' ';
        out += *dates;
    }
    return out;
}

// Two chunks with equal keys count as the same text. Case and the amount of white space do not
// matter: "  Total\n\nCOST " gives "total cost". Only the first 240 characters are compared, so
// texts that differ later are still duplicates.
std::string qa_dedupe_key(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    // Only the key's first characters are kept, so only a prefix is joined and lower-cased: it
    // ends at the first white space after kDedupeKeyChars characters. Lower-casing never
    // shortens a text in characters, and the one rule that looks ahead (a final sigma) sees a
    // word's end at that white space, so the prefix's lower case begins the whole text's.
    std::string joined;
    joined.reserve(std::min(valid.size(), 4 * kDedupeKeyChars));
    size_t i = 0;
    size_t chars = 0;
    bool pending_space = false;
    while (i < valid.size()) {
        char32_t c;
        const size_t len = decode_utf8_at(valid, i, c);
        if (is_white_space(c)) {
            if (chars >= kDedupeKeyChars) break;
            // A space is only noted here and written when another character follows. Runs
            // therefore shrink to one space, and leading or trailing white space leaves none.
            pending_space = !joined.empty();
        } else {
            if (pending_space) {
                joined += ' ';
                ++chars;
            }
            pending_space = false;
            joined.append(valid, i, len);
            ++chars;
        }
        i += len;
    }
    std::string lower;
    // If the full lower-casing fails, only A to Z are folded, and texts differing in the case of
    // other letters keep separate keys.
    if (!append_lower_in_root_locale(lower, joined)) ascii_lower_into(lower, joined);
    return std::string(first_chars(lower, kDedupeKeyChars));
}

// Smaller chunks allow more hits per file, between 2 and 8. With 512 words or more the cap is 2;
// 200 words give 2 * 2.56 = 5.12, so 5; 100 words give 10, clamped to 8. Zero is taken as 1 to
// avoid a division by zero and also ends at 8.
size_t per_file_cap(size_t chunk_words) {
    const float words = static_cast<float>(chunk_words == 0 ? 1 : chunk_words);
    const float raw = 2.0f * std::max(512.0f / words, 1.0f);
    const auto rounded = static_cast<long>(std::lround(raw));
    return static_cast<size_t>(std::clamp(rounded, 2L, 8L));
}

Result<std::vector<SearchResult>> refine_hits(std::vector<SearchResult> semantic,
                                              std::vector<SearchResult> fused,
                                              const RerankStep& rerank, const ChunkReader& read,
                                              size_t chunk_words) {
    using Identity = std::pair<int64_t, int64_t>;
    std::vector<SearchResult> merged;
    merged.reserve(semantic.size() + fused.size());
    std::set<Identity> taken;
    // The semantic list goes first, so a chunk found by both searches keeps its semantic copy,
    // score included.
    for (auto* list : {&semantic, &fused}) {
        for (SearchResult& hit : *list) {
            if (taken.insert({hit.file_id, hit.chunk_index}).second)
                merged.push_back(std::move(hit));
        }
    }
    if (merged.empty()) return merged;

    if (rerank) {
        VANTOREL_ASSIGN_OR_RETURN(merged, rerank(std::move(merged)));
        // The re-ranking may return nothing, and the log line below reads the front element.
        if (merged.empty()) return merged;
    }
    VLOG_DEBUG(kQaContextLogTarget, "Reranked {} Q&A union candidates (top score {:.3f})",
               merged.size(), merged.front().score);

    std::vector<SearchResult> distinct;
    std::unordered_set<std::string> keys;
    for (SearchResult& hit : merged) {
        // The first copy wins, which is the one placed highest in the current order. This runs
        // before the per-file cap so that repeated text does not use up a file's places.
        if (keys.insert(qa_dedupe_key(hit.chunk_text)).second) distinct.push_back(std::move(hit));
    }

    const size_t cap = per_file_cap(chunk_words);
    std::vector<SearchResult> capped;
    std::unordered_map<int64_t, size_t> per_file;
    for (SearchResult& hit : distinct) {
        size_t& n = per_file[hit.file_id];
        if (n < cap) {
            ++n;
            capped.push_back(std::move(hit));
        }
    }

    std::vector<SearchResult> hits;
    // The first five positions stay whatever their score; later ones need at least 0.05. A score
    // of 0.02 survives at position 4 but not at position 5. The loop skips a weak hit instead of
    // stopping, because without a re-ranking the list is two lists joined and need not fall in
    // score.
    for (size_t pos = 0; pos < capped.size() && hits.size() < kRankedHits; ++pos) {
        if (pos < kFloorKeepFirst || capped[pos].score >= kScoreFloor)
            hits.push_back(std::move(capped[pos]));
    }

    if (!hits.empty()) {
        // A copy, not a reference: the insertions below shift or reallocate `hits`.
        const SearchResult top = hits.front();
        // Chunk 0 and top ± 1, leaving out a neighbour past the ends of int64_t.
        std::vector<int64_t> wanted = {0};
        if (top.chunk_index > std::numeric_limits<int64_t>::min())
            wanted.push_back(top.chunk_index - 1);
        if (top.chunk_index < std::numeric_limits<int64_t>::max())
            wanted.push_back(top.chunk_index + 1);
        // Sorting serves both the removal of repeats and the binary search further down. A top hit
        // at chunk 7 asks for 0, 6 and 8; one at chunk 1 asks for 0 and 2.
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        Result<std::vector<ChunkRecord>> chunks = read(top.file_id, wanted);
        // Neighbours are an extra, so a failed read is not reported and the ranked hits go on
        // without them.
        if (chunks.ok()) {
            std::set<Identity> ids;
            std::unordered_set<std::string> texts;
            // Both sets are filled from the hits and grow with each neighbour added, so neither a
            // chunk already present nor one that repeats another's text gets in.
            for (const SearchResult& h : hits) {
                ids.insert({h.file_id, h.chunk_index});
                texts.insert(qa_dedupe_key(h.chunk_text));
            }
            size_t inserted = 0;
            for (const ChunkRecord& c : *chunks) {
                // `wanted` holds chunk 0 and the top's neighbours that exist as numbers; a
                // reader may hand back more than it was asked for.
                if (!std::binary_search(wanted.begin(), wanted.end(), c.chunk_index)) continue;
                std::string key = qa_dedupe_key(c.text);
                if (ids.count({c.file_id, c.chunk_index}) != 0 || texts.count(key) != 0) continue;
                ids.insert({c.file_id, c.chunk_index});
                texts.insert(std::move(key));
                // The neighbour inherits the file's fields and the score from the top hit; only
                // its text, index and location are its own. Its score is therefore not a measure
                // of its own match.
                SearchResult neighbour = top;
                neighbour.chunk_text = c.text;
                neighbour.chunk_index = c.chunk_index;
                neighbour.source_location = c.source_location;
                ++inserted;
                // Neighbours go to positions 1, 2 and 3 in the order they were read, so the best
                // hit stays in front and the other ranked hits move back.
                const size_t at = std::min(inserted, hits.size());
                hits.insert(hits.begin() + static_cast<std::ptrdiff_t>(at), std::move(neighbour));
            }
        }
    }
    if (hits.size() > kContextHits) hits.resize(kContextHits);
    return hits;
}

ChunkReader database_chunk_reader(const Database& db) {
    // The database handle is captured by value, so the reader does not depend on the caller's
    // reference staying valid.
    return [db](int64_t file_id,
                std::span<const int64_t> indexes) -> Result<std::vector<ChunkRecord>> {
        // With no indexes the IN list would be empty, so the answer is given without a query.
        if (indexes.empty()) return std::vector<ChunkRecord>{};
        std::string sql = std::string("SELECT ") + kChunkColumns +
                          " FROM chunks WHERE file_id = ? AND chunk_index IN (";
        // Built from whole numbers in one go: appending SqlValues one by one makes the
        // optimiser warn about the string member of the ones it moves.
        std::vector<int64_t> values;
        values.reserve(indexes.size() + 1);
        values.push_back(file_id);
        values.insert(values.end(), indexes.begin(), indexes.end());
        const SqlParams params(values.begin(), values.end());
        // Only question marks enter the statement, one per index; the numbers are bound. The file
        // id must be the first value because its mark comes first.
        for (size_t i = 0; i < indexes.size(); ++i) sql += i == 0 ? "?" : ", ?";
        sql += ") ORDER BY chunk_index";
        return db.query_list<ChunkRecord>(sql, params, read_chunk_record);
    };
}

Result<std::vector<SearchResult>> qa_retrieve_context(const ChatContext& ctx,
                                                      const std::optional<std::string>& expansion,
                                                      std::string_view question,
                                                      std::string_view search_text,
                                                      std::span<const int64_t> pinned) {
    const std::string_view typed = bounded_query(question);
    const search::SearchFilters semantic_filters =
        qa_filters(search::SearchMode::Semantic, typed, expansion, pinned);
    const search::SearchFilters fused_filters =
        qa_filters(search::SearchMode::Hybrid, typed, expansion, pinned);
    std::vector<SearchResult> semantic;
    std::vector<SearchResult> fused;
    {
        // One lock covers both searches, and the block ends before the re-ranking and chunk reads
        // so that other users of the engine need not wait for them.
        auto engine = ctx.engine.lock();
        auto first = engine->search(search_text, kHitsPerMode, semantic_filters);
        if (!first.ok()) return first.error();
        auto second = engine->search(search_text, kHitsPerMode, fused_filters);
        if (!second.ok()) return second.error();
        semantic = std::move(first).value();
        fused = std::move(second).value();
    }
    const std::string query(typed);
    // Without a scorer the re-ranking keeps the list as it is: no worker is asked.
    RerankStep rerank;
    if (ctx.rerank) {
        // The captures are references to locals of this call, which is enough because refine_hits
        // uses the step before it returns.
        rerank = [&](std::vector<SearchResult> hits) -> Result<std::vector<SearchResult>> {
            return run_blocking<std::vector<SearchResult>>(ctx, "rerank join: ", [&] {
                return search::apply_rerank(ctx.rerank, query, std::move(hits));
            });
        };
    }
    return refine_hits(std::move(semantic), std::move(fused), rerank, database_chunk_reader(ctx.db),
                       ctx.words_per_chunk());
}

std::vector<llm::QaExcerpt> qa_build_chunks(std::span<const SearchResult> hits) {
    const size_t n = std::max<size_t>(hits.size(), 1);
    // The byte budget per excerpt shrinks as hits grow: 5 hits get 2,000 (2,800 clamped), 10 get
    // 1,400, and 20 get 800 (700 raised). The lower bound means that 20 full excerpts can exceed
    // 14,000 bytes in all. At least one hit is assumed for the division.
    const size_t budget = std::clamp<size_t>(14000 / n, 800, 2000);
    std::vector<llm::QaExcerpt> out;
    out.reserve(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) {
        const SearchResult& hit = hits[i];
        std::string text = llm::clean_content_lines(hit.chunk_text);
        // If cleaning removes every line, the raw text is used, so a hit does not turn into an
        // empty excerpt.
        if (text.empty()) text = hit.chunk_text;
        if (text.size() > budget) {
            text.resize(floor_char_boundary(text, budget));
            text += "\u2026";
        }
        // The date goes on after the cut, so it is never cut off; like the ellipsis, it comes on
        // top of the budget.
        const std::string_view date = first_chars(hit.modified_at, 10);
        if (!date.empty()) text = "(file modified " + std::string(date) + ") " + text;
        out.push_back(llm::QaExcerpt{hit.filename, static_cast<unsigned>(i + 1), std::move(text)});
    }
    return out;
}

// Names follow the order in which files first appear. Repeats are judged by file id, so two files
// with the same name are both listed.
std::vector<std::string> pinned_names(std::span<const SearchResult> hits, bool pinned) {
    std::vector<std::string> out;
    if (!pinned) return out;
    std::unordered_set<int64_t> seen;
    for (const SearchResult& hit : hits) {
        if (seen.insert(hit.file_id).second) out.push_back(hit.filename);
    }
    return out;
}

std::string_view empty_context_text(bool pinned) {
    return pinned ? "The pinned document(s) don't contain anything matching that question."
                  : "I couldn't find relevant info in your files. Try different keywords.";
}

Result<GatheredContext> gather_with(const GatherSteps& steps, const llm::LlmCancel& cancel,
                                    std::string search_text, bool pinned) {
    GatheredContext out;
    out.search_text = std::move(search_text);
    VANTOREL_ASSIGN_OR_RETURN(out.hits, steps.retrieve(std::nullopt));
    // Checked before the weak-score test, so that a cancelled turn does not start another
    // generation. The hits found so far are still returned with the flag set.
    if (cancel.is_cancelled()) {
        out.cancelled = true;
        return out;
    }
    // The score of the first retrieval, with 0.0 for no hits. It is not updated if a second
    // retrieval replaces the hits.
    out.probe = out.hits.empty() ? 0.0 : out.hits.front().score;
    if (out.probe < kHydeProbe && !pinned) {
        out.hyde_asked = true;
        Result<std::string> expansion = steps.hypothetical_answer();
        // A failed expansion is only noted and the first hits stand, whereas an error of the
        // second retrieval ends the gathering.
        if (!expansion.ok()) {
            out.hyde_error = expansion.error().message();
            VLOG_DEBUG(kQaContextLogTarget, "HyDE skipped: {}", *out.hyde_error);
        } else {
            VLOG_INFO(kQaContextLogTarget, "Q&A adaptive HyDE fired (probe_top={:.3f}, {} chars)",
                      out.probe, expansion->size());
            VANTOREL_ASSIGN_OR_RETURN(std::vector<SearchResult> retry,
                                      steps.retrieve(std::move(expansion).value()));
            // The second list replaces the first instead of being merged with it; an empty one
            // leaves the first in place.
            if (!retry.empty()) out.hits = std::move(retry);
        }
    } else {
        VLOG_INFO(kQaContextLogTarget, "Q&A HyDE skipped \u2014 probe confident (top={:.3f})",
                  out.probe);
    }
    // Read again because the token may have been raised during the generation or the second
    // retrieval.
    out.cancelled = cancel.is_cancelled();
    return out;
}

Result<GatheredContext> gather_context(const ChatContext& ctx, const llm::LlmCancel& cancel,
                                       std::string_view question, std::span<const int64_t> pinned) {
    const std::string_view typed = bounded_query(question);
    std::string search_text = qa_expand_query(typed);
    if (search_text != typed) {
        VLOG_INFO(kQaContextLogTarget, "Q&A query expanded: q\u00ab{}\u00bb \u2192 q\u00ab{}\u00bb",
                  log_user_text(typed), log_user_text(search_text));
    }
    GatherSteps steps;
    steps.retrieve = [&](const std::optional<std::string>& expansion) {
        return qa_retrieve_context(ctx, expansion, typed, search_text, pinned);
    };
    // The passage is generated from the typed question, not from the widened search text.
    steps.hypothetical_answer = [&] { return expand_query_hyde(ctx, typed, cancel); };
    // `search_text` is passed as a copy on purpose: the retrieve step still reads the local
    // string, and moving it would leave the searches with an unspecified text.
    return gather_with(steps, cancel, search_text, !pinned.empty());
}

}  // namespace vantorel::chat
