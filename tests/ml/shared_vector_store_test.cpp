#include "ml/shared_vector_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace vantorel::ml {
namespace {

namespace fs = std::filesystem;

DatabaseKey key() {
    DatabaseKey::Bytes b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(3 + i);
    return DatabaseKey(b);
}

TEST(SharedVectorStoreSave, WritesTheStoreAlsoWhenEmpty) {
    testing::TempDir dir;
    SharedVectorStore store(VectorStore(2), dir / "clip_vectors.bin");
    store.lock()->entries.push_back({0, 7, {1.0f, 2.0f}});
    ASSERT_TRUE(store.save(key()).ok());
    auto loaded = VectorStore::load(store.path(), key());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ASSERT_EQ(loaded->entries.size(), 1u);
    EXPECT_EQ(loaded->entries[0].file_id, 7);

    // Emptied: the file must say so, or the removed vectors come back at the next start.
    store.lock()->entries.clear();
    ASSERT_TRUE(store.save(key()).ok());
    loaded = VectorStore::load(store.path(), key());
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->entries.empty());
    EXPECT_EQ(store.save_figures().written, 2u);
}

TEST(SharedVectorStoreSave, AFailedWriteLeavesTheStoreAndReportsTheFile) {
    testing::TempDir dir;
    fs::create_directory(dir / "vectors.bin");  // a folder where the file should go
    SharedVectorStore store(VectorStore(2), dir / "vectors.bin");
    store.lock()->entries.push_back({1, 1, {1.0f, 0.0f}});
    Status st = store.save(key());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("vectors.bin"), std::string::npos) << st.error().message();
    EXPECT_EQ(store.lock()->entries.size(), 1u);
    EXPECT_EQ(store.save_figures().written, 0u);
}

// Savers racing with writers: whatever order the saves finish in, the file ends up holding the
// newest snapshot, never an older one written last.
TEST(SharedVectorStoreSave, AnOlderSnapshotNeverReplacesANewerOne) {
    testing::TempDir dir;
    SharedVectorStore store(VectorStore(1), dir / "vectors.bin");
    // Large enough that encryption and writing take a while next to the snapshot.
    for (int i = 0; i < 20'000; ++i) store.lock()->entries.push_back({i, i, {1.0f}});
    constexpr int kThreads = 6, kRounds = 8;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                store.lock()->entries.push_back({1'000'000 + t * 100 + r, 1, {1.0f}});
                ASSERT_TRUE(store.save(key()).ok());
            }
        });
    }
    threads.clear();
    auto loaded = VectorStore::load(store.path(), key());
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->entries.size(), store.lock()->entries.size());
    EXPECT_LE(store.save_figures().written, static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_GE(store.save_figures().written, 1u);
}

}  // namespace
}  // namespace vantorel::ml
