/*
 * Exercises the search engine's in-memory caches over a real temporary database: the file and
 * chunk lists, the keyword cache and the store of query vectors. Until a warm-up installs a
 * snapshot, the lists are read from the database on each call. Each invalidation or rebuild raises
 * a generation number, and a build that started under an older number is dropped at install time.
 * Hooks let a test change the index at a chosen moment of a warm-up, and the captured log and
 * diagnostic lines show which installs took place. The last tests cover the lookups of the row
 * lists themselves.
 */
#include "search/search_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db_test_support.h"
#include "fakes/fake_query_embedder.h"
#include "search/engine_warm_up.h"
#include "support/log_capture.h"

namespace vantorel::search {
namespace {

using testing::must;

// The id is left unset, and tests use the one returned by the insert. A path without a slash would
// become the filename as a whole, since `npos + 1` wraps to 0.
FileRecord file_at(const std::string& path) {
    FileRecord f;
    f.path = path;
    f.filename = path.substr(path.rfind('/') + 1);
    f.extension = "txt";
    f.size_bytes = 10;
    f.modified_at = "2025-01-01T00:00:00+00:00";
    f.indexed_at = "2025-01-02T00:00:00+00:00";
    return f;
}

// Chunks are numbered by their position in `texts`. They carry no file id, so the keyword cache
// test can also use them without a database.
std::vector<ChunkRecord> chunk_rows(const std::vector<std::string>& texts) {
    std::vector<ChunkRecord> out;
    for (size_t i = 0; i < texts.size(); ++i) {
        ChunkRecord c;
        c.chunk_index = static_cast<int64_t>(i);
        c.text = texts[i];
        c.created_at = "t";
        out.push_back(std::move(c));
    }
    return out;
}

// A temporary encrypted database, an empty text store and the engine over them, its
// diagnostics collected instead of printed.
struct EngineTest : ::testing::Test {
    // Member order matters: the database and the vector store live in this directory, and
    // `make_engine` uses `db`, `store` and `printed`, so these are declared before `engine`.
    // Destruction runs in reverse, so the engine goes before what it refers to.
    testing::TempDir dir;
    Database db = must(Database::open(dir / "vantorel.db", testing::test_key()));
    ml::SharedVectorStore store{ml::VectorStore(), dir / "vectors.bin"};
    std::vector<std::string> printed;
    SharedSearchEngine engine{make_engine()};
    testing::LogCapture log;

    SearchEngine make_engine() {
        SearchEngine e(db, store);
        // The sink captures the fixture and not the local engine, so it stays valid when the
        // engine is handed over to `SharedSearchEngine`.
        e.set_diagnostic_sink([this](std::string_view line) { printed.emplace_back(line); });
        return e;
    }

    int64_t add(const std::string& path, const std::vector<std::string>& texts) {
        return must(db.insert_file_with_chunks(file_at(path), chunk_rows(texts)));
    }

    // What an index change does: the rows change, then the follow-up rebuilds the caches.
    void index_change(const std::string& path) {
        add(path, {"fresh words"});
        // This takes the shared engine, not a locked one, so tests call it with no lock of their
        // own held.
        warm_search_caches(engine);
    }
};

TEST_F(EngineTest, FreshEngineReadsTheDatabaseOnEveryCallAndStoresNothing) {
    add("/d/a.txt", {"alpha"});
    auto locked = engine.lock();
    SharedFiles first = must(locked->get_files());
    ASSERT_EQ(first->size(), 1u);
    add("/d/b.txt", {"beta"});
    SharedFiles second = must(locked->get_files());
    EXPECT_EQ(second->size(), 2u);
    EXPECT_NE(first, second);
    EXPECT_EQ(must(locked->get_chunks())->size(), 2u);
    // Both lists have the same content, so the comparison is one of identity: two separate reads.
    // Both handles are alive while they are compared, so a reused address cannot make them look
    // equal.
    EXPECT_NE(must(locked->get_chunks()), must(locked->get_chunks()));
    EXPECT_FALSE(locked->bm25_cache());
    EXPECT_EQ(locked->cache_generation(), 0u);
    EXPECT_TRUE(locked->vector_store() == store);
    EXPECT_FALSE(locked->clip_store());
    EXPECT_FALSE(locked->embedder());
    EXPECT_FALSE(locked->clip_embedder());
}

TEST_F(EngineTest, WarmUpInstallsListsAndKeywordCacheTogether) {
    int64_t a = add("/d/a.txt", {"alpha beta", "beta gamma delta"});
    add("/d/b.txt", {"gamma"});
    auto locked = engine.lock();
    must(locked->warm_bm25_cache());
    EXPECT_EQ(printed, std::vector<std::string>{"[Vantorel] Caching 3 chunks + 2 files in memory"});
    // The three texts have 2, 3 and 1 words, which makes 6 / 3 = 2.0 on average, and the different
    // words are alpha, beta, gamma and delta.
    EXPECT_EQ(log.count("BM25 cache warmed: 3 docs, 2.0 avg len, 4 unique terms"), 1u);

    SharedChunks chunks = must(locked->get_chunks());
    EXPECT_EQ(must(locked->get_chunks()), chunks);  // the one snapshot, no database read
    add("/d/c.txt", {"later"});
    // The third file is in the database but not in the snapshot. Rows changed without a follow-up
    // warm-up stay unseen, which is why `index_change` does both.
    EXPECT_EQ(must(locked->get_files())->size(), 2u);
    ASSERT_NE(locked->current_bm25_cache(), nullptr);
    EXPECT_EQ(locked->current_bm25_cache()->doc_count(), chunks->size());
    // The lookups come with the snapshot.
    const FileRecord* found = must(locked->get_files())->find(a);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->path, "/d/a.txt");
    EXPECT_EQ(chunks->find((*chunks)[1].id)->text, "beta gamma delta");
    EXPECT_EQ(chunks->find(9999), nullptr);
}

// With no chunks the warm-up succeeds but leaves even the file list uninstalled, so a file added
// later shows up at once.
TEST_F(EngineTest, WarmUpOverFilesWithoutChunksInstallsNothing) {
    must(db.insert_file(file_at("/d/empty.txt")));
    auto locked = engine.lock();
    must(locked->warm_bm25_cache());
    EXPECT_TRUE(printed.empty());
    EXPECT_FALSE(locked->bm25_cache());
    must(db.insert_file(file_at("/d/second.txt")));
    EXPECT_EQ(must(locked->get_files())->size(), 2u);
}

TEST_F(EngineTest, InvalidationEmptiesTheCachesSoNoRemovedFileComesBack) {
    add("/d/a.txt", {"alpha"});
    auto locked = engine.lock();
    must(locked->warm_bm25_cache());
    locked->embedding_cache().insert("q", {1.0f});

    // The last file goes; the follow-up invalidates and warms over an index without chunks.
    must(db.delete_file("/d/a.txt"));
    // The warm-up that follows finds no chunks and installs nothing, so it could not replace the
    // old lists. Clearing them has to happen here, or the deleted file would still be served.
    locked->invalidate_caches();
    EXPECT_EQ(locked->cache_generation(), 1u);
    EXPECT_FALSE(locked->bm25_cache());
    must(locked->warm_bm25_cache());
    EXPECT_FALSE(locked->bm25_cache());
    EXPECT_TRUE(must(locked->get_files())->empty());
    EXPECT_TRUE(must(locked->get_chunks())->empty());
    // Query vectors do not depend on the index.
    EXPECT_EQ(locked->embedding_cache().size(), 1u);
}

TEST_F(EngineTest, StartUpWarmUpInstallsBothPhases) {
    add("/d/a.txt", {"alpha beta"});
    must(build_and_install_warm_cache(engine));
    auto locked = engine.lock();
    EXPECT_EQ(printed, std::vector<std::string>{
                           "[Vantorel] Caching 1 chunks + 1 files in memory (Phase A)"});
    ASSERT_NE(locked->current_bm25_cache(), nullptr);
    // Installing does not raise the generation. The cache carries the number that was current when
    // its build began.
    EXPECT_EQ(locked->current_bm25_cache()->generation(), 0u);
    EXPECT_EQ(log.count("BM25 cache warmed (off-lock): 1 docs, 2.0 avg len, 2 unique terms"), 1u);
    EXPECT_EQ(log.count("skipping stale"), 0u);
}

TEST_F(EngineTest, IndexChangeBeforePhaseADropsBothInstalls) {
    add("/d/a.txt", {"alpha"});
    WarmUpHooks hooks;
    // The build has already noted generation 0 when this hook raises it to 1, so the installs of
    // both phases arrive with an old number.
    hooks.before_phase_a = [&] { index_change("/d/b.txt"); };
    // Dropping a stale install is not an error: the call still reports success, and only the log
    // tells of it.
    must(build_and_install_warm_cache(engine, hooks));

    auto phase_a = log.matching("warm-cache: skipping stale Phase A install (gen 0 != 1)");
    auto phase_b = log.matching("warm-cache: skipping stale Phase B install (gen 0 != 1)");
    EXPECT_EQ(phase_a.size(), 1u);
    EXPECT_EQ(phase_b.size(), 1u);
    // The newer caches stay: both files, and the keyword cache of generation 1.
    auto locked = engine.lock();
    EXPECT_EQ(must(locked->get_files())->size(), 2u);
    ASSERT_NE(locked->current_bm25_cache(), nullptr);
    EXPECT_EQ(locked->current_bm25_cache()->generation(), 1u);
    // One chunk from each file, counted by the warm-up inside the hook, which ran after the second
    // file was added.
    EXPECT_EQ(locked->current_bm25_cache()->doc_count(), 2u);
}

TEST_F(EngineTest, IndexChangeBetweenThePhasesDropsPhaseB) {
    add("/d/a.txt", {"alpha"});
    WarmUpHooks hooks;
    SharedFiles installed_by_phase_a;
    hooks.before_phase_b = [&] {
        // The lock is held only for this statement. It has to be free again before `index_change`,
        // which needs the engine too.
        installed_by_phase_a = must(engine.lock()->get_files());
        index_change("/d/b.txt");
    };
    must(build_and_install_warm_cache(engine, hooks));

    // The handle keeps phase A's snapshot alive and unchanged, so it still shows one file after
    // newer lists have taken over.
    EXPECT_EQ(installed_by_phase_a->size(), 1u);
    EXPECT_EQ(log.count("skipping stale Phase A"), 0u);
    EXPECT_EQ(log.count("warm-cache: skipping stale Phase B install (gen 0 != 1)"), 1u);
    // The line of the dropped build is still written.
    EXPECT_EQ(log.count("BM25 cache warmed (off-lock): 1 docs"), 1u);
    auto locked = engine.lock();
    EXPECT_EQ(must(locked->get_files())->size(), 2u);
    ASSERT_NE(locked->current_bm25_cache(), nullptr);
    EXPECT_EQ(locked->current_bm25_cache()->generation(), 1u);
}

// Searches of every mode during a rebuild: the deleted file is gone from each, the cache in use
// still answers (the file added by the change comes only with the new snapshot), and the
// hooks, called without the lock, can take it: nothing holds it while the rows are read and
// the keyword cache is built.
TEST_F(EngineTest, RebuildServesTheOldCachesWithoutTheDeletedFiles) {
    const int64_t gone = add("/d/gone.txt", {"alpha report"});
    const int64_t kept = add("/d/kept.txt", {"alpha notes"});
    must(build_and_install_warm_cache(engine));
    must(db.delete_file("/d/gone.txt"));
    const int64_t fresh = add("/d/fresh.txt", {"alpha fresh"});

    // Gathers the ids from a content search and a filename search under one lock. Duplicates are
    // kept, so a file returned twice would fail the comparison. "gone" fits only the deleted
    // file's name, so the second search should add nothing. No embedder is set, and hybrid mode
    // must still give the same answer as the others.
    auto ids_of = [&](std::string_view mode) {
        auto locked = engine.lock();
        SearchFilters filters;
        filters.mode = std::string(mode);
        std::vector<int64_t> ids;
        for (const SearchResult& r : must(locked->search("alpha", 10, filters)))
            ids.push_back(r.file_id);
        for (const SearchResult& r : must(locked->filename_search("gone", 10, filters)))
            ids.push_back(r.file_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    auto during = [&](const char* when) {
        SCOPED_TRACE(when);
        {
            // The inner block gives the lock back before `ids_of` takes it again for each mode.
            auto locked = engine.lock();
            ASSERT_NE(locked->current_bm25_cache(), nullptr);
            // The count still includes the deleted file's chunk, although the file list no longer
            // finds that file: the keyword cache is kept as it was and deleted files are held back
            // from the answers.
            EXPECT_EQ(locked->current_bm25_cache()->doc_count(), 2u);  // the old snapshot's
            EXPECT_EQ(must(locked->get_files())->find(gone), nullptr);
        }
        for (const char* mode : {"keyword", "exact", "hybrid"}) {
            EXPECT_EQ(ids_of(mode), std::vector<int64_t>{kept}) << mode;
        }
    };
    RebuildHooks hooks;
    hooks.after_begin = [&] { during("after begin"); };
    hooks.before_install = [&] { during("before install"); };
    warm_search_caches(engine, hooks);

    for (const char* mode : {"keyword", "exact", "hybrid"}) {
        EXPECT_EQ(ids_of(mode), (std::vector<int64_t>{kept, fresh})) << mode;
    }
    auto locked = engine.lock();
    EXPECT_EQ(locked->cache_generation(), 1u);
    ASSERT_NE(locked->current_bm25_cache(), nullptr);
    // Two again, but now for the kept and the fresh file. The searches above tell the two
    // snapshots apart, which this number alone could not.
    EXPECT_EQ(locked->current_bm25_cache()->doc_count(), 2u);
    // The comparison is with the whole line, so the start-up line for the same numbers, which ends
    // in "(Phase A)", is not counted.
    EXPECT_EQ(std::count(printed.begin(), printed.end(),
                         "[Vantorel] Caching 2 chunks + 2 files in memory"),
              1);
}

// A change that comes while a rebuild builds opens a newer one: the older build is dropped,
// the newer one's caches stay, whichever finishes first.
TEST_F(EngineTest, NewerChangeSupersedesARebuildUnderWay) {
    add("/d/a.txt", {"alpha"});
    must(build_and_install_warm_cache(engine));
    RebuildHooks hooks;
    // The outer rebuild runs as generation 1. This change adds a file and completes a rebuild of
    // its own as generation 2 before the outer one installs. The inner call passes no hooks, so it
    // does not set off this one again.
    hooks.before_install = [&] { index_change("/d/b.txt"); };
    add("/d/c.txt", {"gamma"});
    warm_search_caches(engine, hooks);

    EXPECT_EQ(log.count("warm-cache: skipping stale rebuild install (gen 1 != 2)"), 1u);
    auto locked = engine.lock();
    EXPECT_EQ(locked->cache_generation(), 2u);
    EXPECT_EQ(must(locked->get_files())->size(), 3u);
    ASSERT_NE(locked->current_bm25_cache(), nullptr);
    EXPECT_EQ(locked->current_bm25_cache()->generation(), 2u);
    // Files a, c and b: the inner rebuild read the rows last and so saw all three.
    EXPECT_EQ(locked->current_bm25_cache()->doc_count(), 3u);
}

// A rebuild whose build fails leaves no stale caches in use: searches read the database again.
TEST_F(EngineTest, FailedRebuildEmptiesTheCachesInUse) {
    add("/d/a.txt", {"alpha"});
    add("/d/b.txt", {"beta"});
    must(build_and_install_warm_cache(engine));
    // The failing builder is set only after a successful warm-up, so there are caches in use that
    // the failed rebuild has to clear.
    engine.lock()->set_cache_builder([](std::span<const ChunkRecord>, uint64_t) -> BM25Cache {
        throw std::runtime_error("out of memory in a worker");
    });
    must(db.delete_file("/d/a.txt"));
    warm_search_caches(engine);

    EXPECT_EQ(log.count("Failed to warm BM25 cache: warm-up blocking task join: out of memory in "
                        "a worker"),
              1u);
    auto locked = engine.lock();
    // The generation moves on although nothing was installed, so a build begun before the change
    // still counts as stale.
    EXPECT_EQ(locked->cache_generation(), 1u);
    EXPECT_FALSE(locked->bm25_cache());
    EXPECT_EQ(must(locked->get_files())->size(), 1u);
    EXPECT_NE(must(locked->get_files()), must(locked->get_files()));  // read anew each time
}

TEST_F(EngineTest, KeywordCacheWithAnOldStampIsNotCurrent) {
    auto locked = engine.lock();
    BM25Cache old_build = build_bm25_cache_from_chunks(chunk_rows({"alpha"}), 0);
    locked->invalidate_caches();
    // The install is accepted because the number passed here is the current one, 1. The cache
    // itself was built with stamp 0, and that is what `current_bm25_cache` compares, so it returns
    // null while `bm25_cache` still shows the cache.
    locked->install_bm25_cache(std::move(old_build), locked->cache_generation());
    ASSERT_TRUE(locked->bm25_cache());
    EXPECT_EQ(locked->bm25_cache()->generation(), 0u);
    EXPECT_EQ(locked->current_bm25_cache(), nullptr);
}

TEST_F(EngineTest, FailedBuildInstallsNothing) {
    add("/d/a.txt", {"alpha"});
    engine.lock()->set_cache_builder([](std::span<const ChunkRecord>, uint64_t) -> BM25Cache {
        throw std::runtime_error("out of memory in a worker");
    });
    {
        auto locked = engine.lock();
        Status st = locked->warm_bm25_cache();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), "warm-up blocking task join: out of memory in a worker");
        // The caching line is printed only for a build that worked, and the file list is not
        // installed on its own either, as the count of two below shows.
        EXPECT_TRUE(printed.empty());
        EXPECT_FALSE(locked->bm25_cache());
        add("/d/b.txt", {"beta"});
        EXPECT_EQ(must(locked->get_files())->size(), 2u);  // still read from the database
    }
    // The block above has ended and released its lock, which this call needs for itself.
    Status st = build_and_install_warm_cache(engine);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "warm-up blocking task join: out of memory in a worker");
    EXPECT_FALSE(engine.lock()->bm25_cache());
}

TEST_F(EngineTest, DatabaseErrorEndsTheWarmUps) {
    add("/d/a.txt", {"alpha"});
    must(db.execute("DROP TABLE chunks"));
    Status direct = engine.lock()->warm_bm25_cache();
    ASSERT_FALSE(direct.ok());
    EXPECT_NE(direct.error().message().find("chunks"), std::string::npos);
    EXPECT_FALSE(build_and_install_warm_cache(engine).ok());
    warm_search_caches(engine);
    // The first two warm-ups hand their error back to the caller. `warm_search_caches` returns
    // nothing, so it writes the one log line.
    EXPECT_EQ(log.count("Failed to warm BM25 cache: "), 1u);
    auto locked = engine.lock();
    // Only the last of the three calls raised the generation. The other two failed without
    // touching it.
    EXPECT_EQ(locked->cache_generation(), 1u);
    EXPECT_FALSE(locked->bm25_cache());
    EXPECT_FALSE(locked->get_chunks().ok());
}

TEST_F(EngineTest, SetEmbedderEmptiesTheEmbeddingCacheEvenForTheSameModel) {
    auto model = std::make_shared<testing::FakeQueryEmbedder>();
    auto locked = engine.lock();
    locked->set_embedder(model);
    locked->embedding_cache().insert("holiday", {0.5f});
    locked->set_clip_embedder(std::make_shared<testing::FakeQueryEmbedder>());
    // Setting the same model again counts as a change: the stored vector is dropped without
    // comparing models, while the clip embedder set in between stays.
    locked->set_embedder(model);
    EXPECT_EQ(locked->embedding_cache().size(), 0u);
    EXPECT_EQ(locked->embedder(), model);
    EXPECT_TRUE(locked->clip_embedder());
}

TEST(RowListTest, FindsTheFirstRowOfEachIdWhateverTheLayout) {
    // Dense and sparse ids, ascending or not, with repeats, negative and extreme ids: every
    // id in and around the range, and the extremes, against a linear scan.
    const std::vector<std::vector<int64_t>> layouts = {
        {},
        {5},
        {1, 2, 3, 4, 5},
        {3, 1, 2, 2, 5, 1},
        {10, 12, 11, 15, 10},
        {1, 1000, 1000000},
        {1000000, 1, 1000},
        {-3, -1, 2},
        {0, INT64_MAX},
        {INT64_MIN, 0, 7},
    };
    for (const std::vector<int64_t>& ids : layouts) {
        std::vector<FileRecord> rows;
        for (int64_t id : ids) {
            FileRecord r;
            r.id = id;
            rows.push_back(r);
        }
        const FileList list(rows);
        std::vector<int64_t> probes = {INT64_MIN, -1, 0, INT64_MAX};
        for (int64_t id : ids) {
            for (int64_t d : {-2, -1, 0, 1, 2}) {
                // Skips neighbours that would overflow, which is undefined for signed integers.
                // For INT64_MAX and d = 1 the test INT64_MAX <= INT64_MAX - 1 fails, so that probe
                // is left out.
                if ((d < 0 && id >= INT64_MIN - d) || (d >= 0 && id <= INT64_MAX - d)) {
                    probes.push_back(id + d);
                }
            }
        }
        for (int64_t probe : probes) {
            const FileRecord* want = nullptr;
            // The scan runs over `list` and not `rows` because pointers are compared. That also
            // checks which of several equal ids is found: in {3, 1, 2, 2, 5, 1}, id 1 must give
            // the second row, not the last.
            for (const FileRecord& r : list) {
                if (r.id == probe) {
                    want = &r;
                    break;
                }
            }
            EXPECT_EQ(list.find(probe), want) << "id " << probe << " among " << ids.size();
        }
    }
}

TEST(FileListTest, TypeSetsAreTheUnionOfTheTypesAndStayCorrectAsOthersAreKept) {
    std::vector<FileRecord> rows;
    const std::vector<std::string> extensions = {"pdf", "PDF", "md", "txt", "Md", "rs"};
    for (size_t i = 0; i < 60; ++i) {
        FileRecord r;
        r.id = static_cast<int64_t>(100 + i);
        r.extension = extensions[i % extensions.size()];
        rows.push_back(r);
    }
    const FileList list(rows);
    // The expected set comes from `passes_filters`, so the sets must agree with the filter in
    // every respect, upper and lower case included. A type that no file has, such as "none", gives
    // an empty set, not a null one.
    auto expected = [&](const std::vector<std::string>& types) {
        SearchFilters filters;
        filters.file_types = types;
        FileList::IdSet want;
        for (const FileRecord& r : rows) {
            if (passes_filters(r, filters)) want.insert(r.id);
        }
        return want;
    };
    const std::vector<std::vector<std::string>> lists = {
        {"pdf"}, {"md", "pdf"}, {"pdf", "md", "md"}, {"rs"}, {"none"}, {"txt", "rs"}};
    // Asked for in turn, more lists than are kept, twice over: each answer stays the union.
    for (int round = 0; round < 2; ++round) {
        for (const auto& types : lists) {
            EXPECT_EQ(*list.ids_with_extensions(types), expected(types));
        }
        // Ten further lists, none matching a file, push earlier ones out, so the second round also
        // covers sets that have to be built again.
        for (int i = 0; i < 10; ++i) {
            list.ids_with_extensions(std::vector<std::string>{std::to_string(i)});
        }
    }
    // Another order or a repeat of a kept list is that list's set.
    EXPECT_EQ(list.ids_with_extensions(lists[1]).get(), list.ids_with_extensions(lists[2]).get());
}

}  // namespace
}  // namespace vantorel::search
