// `SearchEngine`, the one query engine of the process: handles to the database and the two
// vector stores, the optional query embedders, and its caches (every file row, every chunk
// row, the keyword statistics and recent query vectors) with the generation counter that
// keeps a stale warm-up from installing over a newer index state.
//
// The application keeps the single engine in a `SharedSearchEngine`; every method here runs
// with that lock held (one thread at a time). The lists it hands out are immutable snapshots
// that a reader may keep using after it released the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/fifo_mutex.h"
#include "core/result.h"
#include "db/database.h"
#include "ml/shared_vector_store.h"
#include "search/bm25_cache.h"
#include "search/bm25_stats.h"
#include "search/diagnostic_sink.h"
#include "search/embedding_cache.h"
#include "search/keyword_query.h"
#include "search/query_embedder.h"
#include "search/row_snapshots.h"
#include "search/search_filters.h"
#include "search/search_result.h"

namespace vantorel::search {

class SearchEngine {
  public:
    // Builds the keyword cache of a chunk list for a generation. The engine's is
    // `build_bm25_cache_from_chunks`; tests put a failing one in its place.
    using CacheBuilder = std::function<BM25Cache(std::span<const ChunkRecord>, uint64_t)>;

    // An engine over the database and the text vector store, with no image store, no
    // embedders, empty caches and generation 0. Its diagnostics go to standard output.
    SearchEngine(Database db, ml::SharedVectorStore vector_store);

    // ---- Handles ---------------------------------------------------------------------------

    const Database& db() const { return db_; }
    const ml::SharedVectorStore& vector_store() const { return vector_store_; }
    const std::optional<ml::SharedVectorStore>& clip_store() const { return clip_store_; }
    void set_clip_store(ml::SharedVectorStore store) { clip_store_ = std::move(store); }

    // The text embedder for query vectors; null until a model is loaded.
    const std::shared_ptr<const QueryEmbedder>& embedder() const { return embedder_; }
    // Empties the query-embedding cache (even for the same model), then replaces the embedder.
    void set_embedder(std::shared_ptr<const QueryEmbedder> embedder);
    void set_embedder(ml::EmbedderHandle handle);
    // The image-text embedder for the image channel; null until a model is loaded. The engine
    // never clears it.
    const std::shared_ptr<const QueryEmbedder>& clip_embedder() const { return clip_embedder_; }
    void set_clip_embedder(std::shared_ptr<const QueryEmbedder> embedder) {
        clip_embedder_ = std::move(embedder);
    }
    void set_clip_embedder(ml::ClipEmbedderHandle handle);

    const DiagnosticSink& diagnostics() const { return diagnostics_; }
    void set_diagnostic_sink(DiagnosticSink sink) { diagnostics_ = std::move(sink); }
    const CacheBuilder& cache_builder() const { return cache_builder_; }
    void set_cache_builder(CacheBuilder builder) { cache_builder_ = std::move(builder); }
    // The clock that file ages are measured against; the system clock unless replaced.
    const std::shared_ptr<const Clock>& clock() const { return clock_; }
    void set_clock(std::shared_ptr<const Clock> clock) { clock_ = std::move(clock); }

    // The text channels the fused search asks, in their order. A channel given a function
    // here is answered by it instead of the engine's own (for tools that study the fusion
    // and for tests); an empty function restores the engine's channel.
    enum class Channel { Keyword, FileName, Semantic };
    using ChannelFunction = std::function<Result<std::vector<SearchResult>>(
        std::string_view query, size_t limit, const SearchFilters& filters)>;
    void set_channel(Channel channel, ChannelFunction function);

    // Whether the keyword channel skips work on chunks that cannot reach its results (on by
    // default). Off, it scores every candidate in full, whole-phrase test included: the same
    // results, which tests and benchmarks compare against.
    bool keyword_pruning() const { return keyword_pruning_; }
    void set_keyword_pruning(bool on) { keyword_pruning_ = on; }
    // The keyword channel's ranking rules (all on by default), for benchmarks that measure
    // what each rule does to a ranking.
    const KeywordRules& keyword_rules() const { return keyword_rules_; }
    void set_keyword_rules(const KeywordRules& rules) { keyword_rules_ = rules; }

    // Whether a file may appear in any result of a search with these filters.
    static bool passes_filters(const FileRecord& file, const SearchFilters& filters) {
        return search::passes_filters(file, filters);
    }

    // ---- Cached reads ----------------------------------------------------------------------

    // The installed file list; without one, every file row read now and not kept.
    Result<SharedFiles> get_files() const;
    // The installed chunk list; without one, every chunk row read now and not kept.
    Result<SharedChunks> get_chunks() const;

    uint64_t cache_generation() const { return cache_generation_; }
    const std::optional<BM25Cache>& bm25_cache() const { return bm25_cache_; }
    // The keyword cache when it was built for the current generation (and so from the chunk
    // list `get_chunks` returns now, position for position); null otherwise.
    const BM25Cache* current_bm25_cache() const {
        return bm25_cache_ && bm25_cache_->generation() == cache_generation_ ? &*bm25_cache_
                                                                             : nullptr;
    }
    EmbeddingCache& embedding_cache() const { return embedding_cache_; }

    // ---- Searching -------------------------------------------------------------------------

    // Queries longer than this many bytes are cut (at a character boundary) before analysis.
    static constexpr size_t kMaxQueryBytes = 2048;

    // The one entry: trims the query (nothing left: no results and no database access), cuts
    // it to kMaxQueryBytes, composes it (NFC, the form indexed text is stored in), narrows the file
    // types by the query's type words unless the caller chose them, keeps the query as `raw_query`
    // and expands it (both unless `skip_expansion`), then runs the mode named exactly by
    // `filters.mode`: "exact", "keyword" or "semantic" (the filters' semantic query when set, else
    // the query, is embedded); any other text runs the fused search.
    Result<std::vector<SearchResult>> search(std::string_view query, size_t limit,
                                             const SearchFilters& filters) const;
    // Files whose name, path or chunks hold the raw query (else the query) literally, in any
    // case: 100 for the whole name, 60 its start, 50 inside it, 30 in the path, plus per
    // holding chunk 1 + 0.5 log2(occurrences). Never reads the cancel token.
    Result<std::vector<SearchResult>> exact_search(std::string_view query, size_t limit,
                                                   const SearchFilters& filters) const;
    // BM25 over the chunks (the keyword cache when current, else statistics computed now), one
    // result per file, at most `limit`. A raised cancel token ends the scoring; what was scored
    // by then is ranked and returned.
    Result<std::vector<SearchResult>> keyword_search(std::string_view query, size_t limit,
                                                     const SearchFilters& filters) const;
    // The chunks nearest to the text's embedding (2 x limit vector hits; with a narrowing
    // filter only among the files that pass), short and log chunks damped, one result per
    // file, at most `limit`. Without a query vector or any stored vector: the keyword
    // channel's answer for the same arguments.
    Result<std::vector<SearchResult>> semantic_search(std::string_view text, size_t limit,
                                                      const SearchFilters& filters) const;
    // The text's query vector from the embedding cache, else from the embedder (then cached);
    // none without an embedder or when embedding fails (a warning is logged).
    std::optional<std::vector<float>> get_cached_embedding(std::string_view text) const;
    // Every file that passes the filters scored by how well its name matches the query's
    // term groups (50 for the whole query), else by its path segments; best first with
    // equal scores in file-list order, at most `limit`.
    Result<std::vector<SearchResult>> filename_search(std::string_view query, size_t limit,
                                                      const SearchFilters& filters) const;
    // The default mode: the keyword, file-name, semantic and image channels fused by
    // weighted reciprocal rank into one result per file, re-weighted by age, matching
    // chunks, file type and term coverage, junk damped, the weak tail cut, labelled and
    // thinned by name clusters; at most `limit`. A raised cancel token between the channels
    // gives an empty list. The engine's own file-name and semantic channels run on two
    // workers beside the keyword channel (in turn when called on a background thread or when
    // any channel is replaced); the answer is the same either way.
    Result<std::vector<SearchResult>> hybrid_search(std::string_view query, size_t limit,
                                                    const SearchFilters& filters) const;

    // Chunk count, mean length in words (1.0 for no chunks or no words) and the document
    // frequency of each distinct query token, tokenising every chunk over the pool.
    static BM25Stats compute_bm25_stats(std::span<const ChunkRecord> chunks,
                                        std::span<const std::string> query_tokens);

    // ---- Cache upkeep ----------------------------------------------------------------------

    // After any change of the files or chunks tables: the generation grows by exactly 1 and the
    // keyword, chunk and file caches are emptied.
    void invalidate_caches();
    // Reads every chunk and file row and installs both lists and a keyword cache built from
    // them, all for the current generation, on the calling thread (the build spreads over the
    // data-parallel pool). No chunks: success with nothing installed. A database error, or
    // "warm-up blocking task join: ..." when the build fails, installs nothing.
    Status warm_bm25_cache();
    // Installs both lists when `generation` is still current; otherwise drops them (a debug
    // line names both generations).
    void install_chunk_file_cache(SharedChunks chunks, SharedFiles files, uint64_t generation);
    // The same for the keyword cache.
    void install_bm25_cache(BM25Cache cache, uint64_t generation);

    // ---- Rebuilds beside searches (driven by `warm_search_caches`) -------------------------

    // The caches a rebuild installs together: both lists and the keyword cache built from them.
    struct CacheSet {
        SharedChunks chunks;
        SharedFiles files;
        std::optional<BM25Cache> keyword;
    };
    // The installed file list; null when none is installed.
    const SharedFiles& installed_files() const { return file_cache_; }
    // Opens a rebuild after an index change: the generation grows by exactly 1 and the
    // installed caches keep serving it (a current keyword cache is restamped for it), with
    // `files_left`, when given, in place of the installed file list: that list without the
    // files the change deleted, so that no search returns them. Returns the new generation;
    // the replaced list comes back through `files_left`, to be freed after the lock is released.
    uint64_t begin_rebuild(SharedFiles& files_left);
    // Installs a rebuild's caches when `generation` is still current (a debug line names both
    // generations otherwise). Returns what is to be freed off the lock: the replaced caches, or
    // the rejected ones.
    CacheSet install_rebuild(CacheSet caches, uint64_t generation);
    // Ends a rebuild that failed or found no chunks: when `generation` is still current the
    // caches are emptied, so searches read the database again. Returns them, to be freed off
    // the lock.
    CacheSet abandon_rebuild(uint64_t generation);

  private:
    // The text channel's hits; none when there is no query vector or no stored vector.
    Result<std::optional<std::vector<SearchResult>>> semantic_hits(
        std::string_view text, size_t limit, const SearchFilters& filters) const;
    Result<std::vector<SearchResult>> run_channel(Channel channel, std::string_view query,
                                                  size_t limit, const SearchFilters& filters) const;

    Database db_;
    ml::SharedVectorStore vector_store_;
    std::optional<ml::SharedVectorStore> clip_store_;
    std::shared_ptr<const QueryEmbedder> embedder_;
    std::shared_ptr<const QueryEmbedder> clip_embedder_;
    std::optional<BM25Cache> bm25_cache_;
    // Filled by searches, which run under the engine's lock like every other call.
    mutable EmbeddingCache embedding_cache_;
    SharedChunks chunk_cache_;  // null: not cached
    SharedFiles file_cache_;    // null: not cached
    uint64_t cache_generation_ = 0;
    DiagnosticSink diagnostics_;
    CacheBuilder cache_builder_;
    std::shared_ptr<const Clock> clock_;
    ChannelFunction channels_[3];
    bool keyword_pruning_ = true;
    KeywordRules keyword_rules_;
};

// The engine of the process behind its lock (waiters served in arrival order). Every search,
// warm-up and invalidation holds it; copies share the one engine.
using SharedSearchEngine = FifoShared<SearchEngine>;

// Runs a cache build, turning an exception into the failed-build error
// "warm-up blocking task join: " plus its text.
Result<BM25Cache> run_cache_build(const SearchEngine::CacheBuilder& builder,
                                  std::span<const ChunkRecord> chunks, uint64_t generation);

}  // namespace vantorel::search
