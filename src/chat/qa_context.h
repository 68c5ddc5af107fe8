// The context of a question: the search text (synonym and date expansion), one retrieval pass
// (a semantic and a fused search under one engine lock, merged, re-ranked, thinned and given the
// top hit's neighbouring chunks), the gathering that retries a weak first pass with a
// hypothetical answer, and the numbered excerpts the prompt quotes. Retrieval and gathering
// block (engine lock, database, blocking pool); the rest is pure. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_context.h"
#include "core/result.h"
#include "db/records.h"
#include "llm/llm_cancel.h"
#include "llm/prompts.h"
#include "search/search_result.h"

namespace vantorel::chat {

using search::SearchResult;

// The question followed by its synonyms, then, when it names dates, one space and their forms.
std::string qa_expand_query(std::string_view question);

// Near-duplicate key: white-space runs made single spaces (none at the ends), fully
// lower-cased, the first 240 characters.
std::string qa_dedupe_key(std::string_view text);

// Hits kept per file for a chunk size in words (0 counts as 1): 2 × max(512 / words, 1)
// rounded half away from zero, within 2 to 8.
size_t per_file_cap(size_t chunk_words);

// The re-ranking of the merged hits (it may fail with a worker's error).
using RerankStep = std::function<Result<std::vector<SearchResult>>(std::vector<SearchResult>)>;
// The chunks of a file whose chunk_index is one of `indexes`, ordered by chunk_index.
using ChunkReader = std::function<Result<std::vector<ChunkRecord>>(
    int64_t file_id, std::span<const int64_t> indexes)>;

// Everything after the two searches: merge by (file_id, chunk_index), re-rank, drop
// near-duplicates, cap per file, keep the first five and then scores of at least 0.05 (17 at
// most), insert the top hit's chunk 0 and its two neighbours after it, cut to 20. A failed
// chunk read leaves the neighbours out.
Result<std::vector<SearchResult>> refine_hits(std::vector<SearchResult> semantic,
                                              std::vector<SearchResult> fused,
                                              const RerankStep& rerank, const ChunkReader& read,
                                              size_t chunk_words);

// The database's reader of neighbour candidates.
ChunkReader database_chunk_reader(const Database& db);

// One pass: both searches for `search_text` (at most 32 hits each, restricted to `pinned`
// when any, type words not turned into filters, `expansion` embedded instead when given),
// then refine_hits with the context's re-ranker on the blocking pool ("rerank join: ").
// Errors: a search's error text.
Result<std::vector<SearchResult>> qa_retrieve_context(const ChatContext& ctx,
                                                      const std::optional<std::string>& expansion,
                                                      std::string_view question,
                                                      std::string_view search_text,
                                                      std::span<const int64_t> pinned);

// One excerpt per hit, numbered from 1: the cleaned chunk text (the raw text when cleaning
// leaves nothing) cut to 14000 / hits bytes (800 to 2000) plus "…", after "(file modified
// DATE) " when the hit has a modification date.
std::vector<llm::QaExcerpt> qa_build_chunks(std::span<const SearchResult> hits);

// The file names of the hits in order, each file once; none when nothing is pinned.
std::vector<std::string> pinned_names(std::span<const SearchResult> hits, bool pinned);

// The answer when nothing was found.
std::string_view empty_context_text(bool pinned);

// The probe below which an unpinned question is retried with a hypothetical answer.
inline constexpr double kHydeProbe = 0.55;

struct GatheredContext {
    std::string search_text;
    double probe = 0;  // the first pass's top score, 0 without hits
    // The hypothetical answer was asked for; when it failed, why.
    bool hyde_asked = false;
    std::optional<std::string> hyde_error;
    std::vector<SearchResult> hits;
    // The token was raised after the first pass (then no retry ran) or after the retry.
    bool cancelled = false;
};

// The two steps the gathering calls: a retrieval pass (with the hypothetical answer as its
// expansion on the retry) and the hypothetical answer itself.
struct GatherSteps {
    std::function<Result<std::vector<SearchResult>>(const std::optional<std::string>& expansion)>
        retrieve;
    std::function<Result<std::string>()> hypothetical_answer;
};

// The start of an answer over `steps`: the first pass, a cancellation check, the retry when
// the probe is below 0.55 and nothing is pinned (a failed hypothetical answer keeps the first
// hits; a non-empty retry replaces them), a second check. Errors: a pass's error text.
Result<GatheredContext> gather_with(const GatherSteps& steps, const llm::LlmCancel& cancel,
                                    std::string search_text, bool pinned);

// gather_with over the context's engine and chat model, for the search text of the question.
// The engine sees at most its query limit of the question.
Result<GatheredContext> gather_context(const ChatContext& ctx, const llm::LlmCancel& cancel,
                                       std::string_view question, std::span<const int64_t> pinned);

}  // namespace vantorel::chat
