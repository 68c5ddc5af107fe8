/*
 * Prepares a query and hands it to one of the search modes, and keeps the engine's file, chunk and
 * keyword caches in step with the index. A generation counter ties the caches to an index state:
 * invalidation and the start of a rebuild raise it, and a cache offered with another number is
 * refused. A rebuild opens with `begin_rebuild` and ends in `install_rebuild` or
 * `abandon_rebuild`, which return the displaced caches for the caller to free. Nothing here takes
 * the engine's lock, so the caller must hold it.
 */
#include "search/search_engine.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "core/logging.h"
#include "core/panic.h"
#include "core/unicode_library.h"
#include "core/utf8.h"
#include "search/query_analysis.h"
#include "search/query_expansion.h"

namespace vantorel::search {

namespace {
constexpr const char* kSearchEngineLogTarget = "app_lib::search";
}  // namespace

SearchEngine::SearchEngine(Database db, ml::SharedVectorStore vector_store)
    : db_(std::move(db)),
      vector_store_(std::move(vector_store)),
      diagnostics_(stdout_diagnostics()),
      cache_builder_(build_bm25_cache_from_chunks),
      clock_(system_clock()) {}

void SearchEngine::set_channel(Channel channel, ChannelFunction function) {
    // The enumerator's value is the slot, so a channel added to the enum also needs a larger
    // `channels_` array.
    channels_[static_cast<size_t>(channel)] = std::move(function);
}

Result<std::vector<SearchResult>> SearchEngine::run_channel(Channel channel, std::string_view query,
                                                            size_t limit,
                                                            const SearchFilters& filters) const {
    // An empty function tests false and falls through to the engine's own channel.
    if (const ChannelFunction& f = channels_[static_cast<size_t>(channel)]) {
        return f(query, limit, filters);
    }
    switch (channel) {
        case Channel::Keyword:
            return keyword_search(query, limit, filters);
        case Channel::FileName:
            return filename_search(query, limit, filters);
        case Channel::Semantic: {
            // Inside the fusion a missing vector gives no list: a keyword answer here would
            // count the keyword channel twice.
            VANTOREL_ASSIGN_OR_RETURN(auto hits, semantic_hits(query, limit, filters));
            return hits ? std::move(*hits) : std::vector<SearchResult>{};
        }
    }
    return std::vector<SearchResult>{};
}

void SearchEngine::set_embedder(std::shared_ptr<const QueryEmbedder> embedder) {
    // Vectors from one model are not comparable with another's, so none may outlive the embedder
    // that made them.
    embedding_cache_.clear();
    embedder_ = std::move(embedder);
}

void SearchEngine::set_embedder(ml::EmbedderHandle handle) {
    set_embedder(std::make_shared<TextQueryEmbedder>(std::move(handle)));
}

void SearchEngine::set_clip_embedder(ml::ClipEmbedderHandle handle) {
    set_clip_embedder(std::make_shared<ClipQueryEmbedder>(std::move(handle)));
}

Result<SharedFiles> SearchEngine::get_files() const {
    // The caller becomes a further owner of the list, so a later invalidation cannot free it while
    // it is being read.
    if (file_cache_) return file_cache_;
    VANTOREL_ASSIGN_OR_RETURN(auto files, db_.get_all_files());
    return SharedFiles(std::make_shared<const FileList>(std::move(files)));
}

Result<SharedChunks> SearchEngine::get_chunks() const {
    if (chunk_cache_) return chunk_cache_;
    VANTOREL_ASSIGN_OR_RETURN(auto chunks, db_.get_all_chunks());
    return SharedChunks(std::make_shared<const ChunkList>(std::move(chunks)));
}

void SearchEngine::invalidate_caches() {
    // Makes builds already under way stale: one begun at generation 4 is refused once the counter
    // reads 5.
    ++cache_generation_;
    bm25_cache_.reset();
    chunk_cache_.reset();
    file_cache_.reset();
}

Result<BM25Cache> run_cache_build(const SearchEngine::CacheBuilder& builder,
                                  std::span<const ChunkRecord> chunks, uint64_t generation) {
    // The catch-all also covers exceptions not derived from `std::exception`, so nothing the
    // builder throws gets past this function.
    try {
        return builder(chunks, generation);
    } catch (...) {
        return Error("warm-up blocking task join: " + panic_message(std::current_exception()));
    }
}

Status SearchEngine::warm_bm25_cache() {
    VANTOREL_ASSIGN_OR_RETURN(auto chunk_rows, db_.get_all_chunks());
    VANTOREL_ASSIGN_OR_RETURN(auto file_rows, db_.get_all_files());
    // Both tables are read before this test, so an error in either is reported even when there are
    // no chunks. Caches installed earlier stay as they are.
    if (chunk_rows.empty()) return {};

    auto chunks = std::make_shared<const ChunkList>(std::move(chunk_rows));
    auto files = std::make_shared<const FileList>(std::move(file_rows));
    files->prepare();
    // A failed build returns here, before any cache member has changed.
    VANTOREL_ASSIGN_OR_RETURN(
        BM25Cache cache, run_cache_build(cache_builder_, chunks->records(), cache_generation_));

    diagnostics_(fmt::format("[Vantorel] Caching {} chunks + {} files in memory", chunks->size(),
                             files->size()));
    // The lock excludes every other writer, so no generation test is needed here.
    chunk_cache_ = std::move(chunks);
    file_cache_ = std::move(files);
    // Built from the very list installed above, so its positions refer to `chunk_cache_`.
    bm25_cache_ = std::move(cache);
    VLOG_INFO(kSearchEngineLogTarget, "BM25 cache warmed: {} docs, {:.1f} avg len, {} unique terms",
              bm25_cache_->doc_count(), bm25_cache_->avg_len(), bm25_cache_->unique_terms());
    return {};
}

void SearchEngine::install_chunk_file_cache(SharedChunks chunks, SharedFiles files,
                                            uint64_t generation) {
    // Any difference counts as stale; the rejected lists are released with the parameters.
    if (generation != cache_generation_) {
        VLOG_DEBUG(kSearchEngineLogTarget,
                   "warm-cache: skipping stale Phase A install (gen {} != {})", generation,
                   cache_generation_);
        return;
    }
    chunk_cache_ = std::move(chunks);
    file_cache_ = std::move(files);
}

void SearchEngine::install_bm25_cache(BM25Cache cache, uint64_t generation) {
    // The index may have changed since the lists were installed, so this install is tested on its
    // own.
    if (generation != cache_generation_) {
        VLOG_DEBUG(kSearchEngineLogTarget,
                   "warm-cache: skipping stale Phase B install (gen {} != {})", generation,
                   cache_generation_);
        return;
    }
    bm25_cache_ = std::move(cache);
}

uint64_t SearchEngine::begin_rebuild(SharedFiles& files_left) {
    // Must be read before the increment, after which no keyword cache would match. Going from 7 to
    // 8, a cache stamped 7 is restamped 8, while one stamped 6 stays stale.
    const bool current = current_bm25_cache() != nullptr;
    ++cache_generation_;
    // Restamping holds because `chunk_cache_` is left alone, so the cache's positions still fit
    // it.
    if (current) bm25_cache_->restamp(cache_generation_);
    // With no installed list, `files_left` goes back as it came and searches keep reading the file
    // rows from the database.
    if (files_left && file_cache_) std::swap(file_cache_, files_left);
    return cache_generation_;
}

SearchEngine::CacheSet SearchEngine::install_rebuild(CacheSet caches, uint64_t generation) {
    if (generation != cache_generation_) {
        VLOG_DEBUG(kSearchEngineLogTarget,
                   "warm-cache: skipping stale rebuild install (gen {} != {})", generation,
                   cache_generation_);
        return caches;
    }
    // Swapping instead of assigning leaves the old caches in `caches`, so destroying them, which
    // can be slow for large lists, is left to the caller.
    std::swap(chunk_cache_, caches.chunks);
    std::swap(file_cache_, caches.files);
    std::swap(bm25_cache_, caches.keyword);
    return caches;
}

SearchEngine::CacheSet SearchEngine::abandon_rebuild(uint64_t generation) {
    CacheSet dropped;
    // A later change has moved the generation on, so the installed caches are no longer this
    // rebuild's to empty.
    if (generation != cache_generation_) return dropped;
    std::swap(chunk_cache_, dropped.chunks);
    std::swap(file_cache_, dropped.files);
    std::swap(bm25_cache_, dropped.keyword);
    return dropped;
}

Result<std::vector<SearchResult>> SearchEngine::search(std::string_view query, size_t limit,
                                                       const SearchFilters& filters) const {
    std::string_view trimmed = trim_white_space(query);
    if (trimmed.empty()) return std::vector<SearchResult>{};
    // Any selection can be handed over as a query; the cut bounds the work of every mode.
    if (trimmed.size() > kMaxQueryBytes) {
        // A three-byte character starting at byte 2047 would cross the limit, so the cut falls at
        // 2047. Cutting can leave white space at the new end, hence the second trim.
        trimmed = trim_white_space(trimmed.substr(0, floor_char_boundary(trimmed, kMaxQueryBytes)));
    }
    // Indexed text is stored composed (NFC); the query is compared in the same form.
    const std::string composed = to_nfc(trimmed);
    // `trimmed` is a view, so `composed` must live until the last use below.
    trimmed = composed;

    // A working copy, since the steps below change filters that the caller passed as const.
    SearchFilters prepared = filters;
    if (prepared.semantic_query) prepared.semantic_query = to_nfc(*prepared.semantic_query);
    bool types_from_query = false;
    if (prepared.file_types.empty() && !prepared.no_auto_type_filter) {
        if (auto types = extract_type_filter(trimmed)) {
            prepared.file_types = std::move(*types);
            types_from_query = true;
        }
    }
    std::string prepared_query;
    if (prepared.skip_expansion) {
        // `raw_query` keeps whatever the caller put there.
        prepared_query = std::string(trimmed);
    } else {
        // The unexpanded text is kept because exact search matches it literally.
        prepared.raw_query = std::string(trimmed);
        prepared_query = expand_query(trimmed);
    }

    // Captures by reference, so a second call sees the changes made to `prepared` after the first.
    auto run = [&]() -> Result<std::vector<SearchResult>> {
        switch (search_mode_of(prepared.mode)) {
            case SearchMode::Exact:
                return exact_search(prepared_query, limit, prepared);
            case SearchMode::Keyword:
                return keyword_search(prepared_query, limit, prepared);
            case SearchMode::Semantic: {
                // The view points into `prepared` or `prepared_query`, both of which outlive the
                // call.
                const std::string_view text = prepared.semantic_query
                                                  ? std::string_view(*prepared.semantic_query)
                                                  : prepared_query;
                return semantic_search(text, limit, prepared);
            }
            case SearchMode::Hybrid:
            case SearchMode::Other:
                // Leaves the switch for the fused search, so an unknown mode name is not an error.
                break;
        }
        return hybrid_search(prepared_query, limit, prepared);
    };
    auto found = run();
    // A type word of the query narrows the types without the person seeing a filter: when
    // that narrowing leaves nothing, files of every type holding the words are the answer
    // ("colormode drawings" finds the text about drawings when no drawing holds the words).
    // Types the caller chose are never widened.
    if (types_from_query && found.ok() && found->empty()) {
        // An error is returned without a second run. The query text stays the same, so its type
        // word still counts as a search word.
        prepared.file_types.clear();
        found = run();
    }
    return found;
}

}  // namespace vantorel::search
