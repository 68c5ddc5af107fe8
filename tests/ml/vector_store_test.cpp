#include "ml/vector_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "security/blob_cipher.h"
#include "support/faulty_file_system.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantorel::ml {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

DatabaseKey test_key(uint8_t base) {
    DatabaseKey::Bytes b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(base + i);
    return DatabaseKey(b);
}

std::string le64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
std::string le_f32(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(bits >> (8 * i));
    return s;
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

VectorStore store_of(uint64_t dim, std::vector<VectorEntry> entries) {
    VectorStore s(dim);
    s.entries = std::move(entries);
    return s;
}

std::vector<int64_t> file_ids(const std::vector<VectorHit>& hits) {
    std::vector<int64_t> out;
    for (const auto& h : hits) out.push_back(h.file_id);
    return out;
}

const DatabaseKey kKey = test_key(1);

TEST(VectorFile, ExactBytesOfAKnownStore) {
    TempDir dir;
    VectorStore s = store_of(3, {{7, -70, {1.0f, 0.0f, -0.5f}}, {8, 80, {}}});
    const std::string plain = le64(2) + le64(7) + le64(static_cast<uint64_t>(-70)) + le64(3) +
                              le_f32(1.0f) + le_f32(0.0f) + le_f32(-0.5f) + le64(8) + le64(80) +
                              le64(0) + le64(3);
    EXPECT_EQ(s.serialize(), plain);

    fs::path path = dir / "vectors.bin";
    ASSERT_TRUE(s.save(path, kKey).ok());
    std::string file = testing::read_file(path);
    ASSERT_EQ(file.size(), 5 + 12 + plain.size() + 16);
    EXPECT_EQ(file.substr(0, 5), std::string("VNE1\0", 5));
    auto opened = decrypt(kKey, std::string_view(file).substr(5));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, plain);

    // Every save draws a fresh nonce.
    ASSERT_TRUE(s.save(path, kKey).ok());
    EXPECT_NE(testing::read_file(path).substr(5, 12), file.substr(5, 12));
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"vectors.bin"});
}

TEST(VectorFile, RoundTripKeepsEntriesOrderAndDimension) {
    LogCapture log;
    TempDir dir;
    std::mt19937 rng(3);
    std::normal_distribution<float> value;
    VectorStore s(512);
    for (int i = 0; i < 50; ++i) {
        VectorEntry e{i % 3 == 0 ? 0 : i, 1000 + i / 4, {}};
        e.vector.resize(static_cast<size_t>(i * 11 % 600));
        for (auto& x : e.vector) x = value(rng);
        s.entries.push_back(std::move(e));
    }
    s.entries[4].vector = {std::numeric_limits<float>::quiet_NaN(), -0.0f,
                           std::numeric_limits<float>::infinity()};
    fs::path path = dir / "clip_vectors.bin";
    ASSERT_TRUE(s.save(path, kKey).ok());
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"clip_vectors.bin"});
    auto back = VectorStore::load(path, kKey);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->dimension, 512u);
    EXPECT_EQ(back->serialize(), s.serialize());  // bit for bit, NaN included
    EXPECT_EQ(log.count("Saved encrypted vector store: 50 vectors, 0.1 MB on disk"), 1u);
    EXPECT_EQ(log.count("Loaded vector store: 50 vectors"), 1u);
}

// The file is read, decrypted and parsed in pieces of 256 KiB. The store is laid out so that
// a piece boundary falls inside each kind of field: a chunk id, a file id, a length, a run of
// floats and the closing dimension.
TEST(VectorFile, ALargeStoreReadInPiecesLoadsBitForBitAndADamagedPieceFailsTheTag) {
    TempDir dir;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-1, 1);
    constexpr uint64_t kPiece = 256 * 1024;
    VectorStore s(384);
    uint64_t pos = 8;  // after the count
    // Entry k's floats end where the next entry's field at offsets[k - 1] starts, 4 bytes
    // before boundary k + 1; the first entry's floats cross boundary 1, and the last entry
    // (no floats) ends where the dimension starts, 4 bytes before boundary 5.
    const uint64_t offsets[] = {0, 8, 16, 24};
    for (uint64_t k = 1; k <= 4; ++k) {
        const uint64_t floats = ((k + 1) * kPiece - 4 - offsets[k - 1] - pos - 24) / 4;
        VectorEntry e{static_cast<int64_t>(k), static_cast<int64_t>(100 + k), {}};
        e.vector.resize(floats);
        for (auto& x : e.vector) x = value(rng);
        s.entries.push_back(std::move(e));
        pos += 24 + 4 * floats;
    }
    ASSERT_EQ(pos, 5 * kPiece - 4 - 24);
    s.entries.push_back({5, 105, {}});
    const fs::path path = dir / "vectors.bin";
    ASSERT_TRUE(s.save(path, kKey).ok());
    ASSERT_EQ(fs::file_size(path), 5 + 12 + 5 * kPiece + 4 + 16);
    auto back = VectorStore::load(path, kKey);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->serialize(), s.serialize());
    // The opening reads the same store, then keeps its entries of one width.
    OpenedVectorStore opened = open_vector_store_reporting(path, 384, kKey);
    EXPECT_TRUE(opened.from_file);
    VectorStore one_width = *back;
    one_width.keep_one_width();
    EXPECT_EQ(opened.store.serialize(), one_width.serialize());

    const std::string good = testing::read_file(path);
    struct Case {
        const char* name;
        std::string file;
        const char* error_prefix;
    };
    std::string flipped = good;
    flipped[good.size() - 100'000] ^= 0x04;
    // The top byte of the last entry's length: the plaintext parse fails at once, but the tag
    // check still decides the error.
    std::string flipped_length = good;
    flipped_length[5 + 12 + (5 * kPiece - 4 - 24) + 16 + 7] ^= 0x40;
    const Case cases[] = {
        {"a byte of a later piece", flipped, "decrypt vectors: AES-GCM decrypt failed"},
        {"a length field", flipped_length, "decrypt vectors: AES-GCM decrypt failed"},
        {"cut in the middle", good.substr(0, good.size() / 2),
         "decrypt vectors: AES-GCM decrypt failed"},
    };
    for (const auto& c : cases) {
        testing::write_file(path, c.file);
        auto r = VectorStore::load(path, kKey);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message().rfind(c.error_prefix, 0), 0u)
            << c.name << ": " << r.error().message();
    }
}

TEST(VectorFile, ASaveThatMeetsAFullDiskLeavesThePreviousFileReadable) {
    TempDir dir;
    const fs::path path = dir / "vectors.bin";
    const VectorStore before = store_of(4, {{1, 10, {1, 2, 3, 4}}});
    ASSERT_TRUE(before.save(path, kKey).ok());
    VectorStore bigger = store_of(4, {});
    for (int i = 0; i < 5000; ++i) bigger.entries.push_back({i, i, {0.5f, 0.25f, 1, 2}});

    testing::FaultyFileSystem full;
    full.fill_disk_after(4096);
    const Status st = bigger.save(path, kKey, full);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("No space left on device"), std::string::npos)
        << st.error().message();
    auto back = VectorStore::load(path, kKey);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->serialize(), before.serialize());
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"vectors.bin"});
}

TEST(VectorFile, AnEmptyStoreIsWrittenAndLoadsBackEmpty) {
    TempDir dir;
    fs::path path = dir / "clip_vectors.bin";
    // Writing the empty store replaces an older file, so removed vectors stay removed.
    ASSERT_TRUE(store_of(512, {{0, 9, {1.0f}}}).save(path, kKey).ok());
    ASSERT_TRUE(VectorStore(512).save(path, kKey).ok());
    EXPECT_EQ(fs::file_size(path), 49u);
    auto back = VectorStore::load(path, kKey);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(back->entries.empty());
    EXPECT_EQ(back->dimension, 512u);
}

TEST(VectorFile, SaveLogsTheSizeWithOneDecimal) {
    LogCapture log;
    TempDir dir;
    // 5 + 12 + 16 + 16 + 24 + 4 * 393197 = 1,572,861 bytes.
    VectorStore s = store_of(384, {{1, 1, std::vector<float>(393197, 0.25f)}});
    ASSERT_TRUE(s.save(dir / "vectors.bin", kKey).ok());
    EXPECT_EQ(fs::file_size(dir / "vectors.bin"), 1572861u);
    EXPECT_EQ(log.count("Saved encrypted vector store: 1 vectors, 1.5 MB on disk"), 1u);
}

TEST(VectorFile, DamagedTruncatedForeignAndPlaintextFilesAreRefusedWithTheirCause) {
    TempDir dir;
    VectorStore s = store_of(2, {{1, 1, {1.0f, 2.0f}}, {2, 2, {3.0f, 4.0f}}});
    const std::string good_plain = s.serialize();
    auto sealed = [](const std::string& plain) {
        return std::string("VNE1\0", 5) + encrypt(kKey, plain).value();
    };
    const std::string good = sealed(good_plain);
    struct Case {
        const char* name;
        std::function<std::string()> file;
        const char* error_prefix;
    };
    const Case cases[] = {
        {"flipped ciphertext byte",
         [&] {
             std::string f = good;
             f[30] ^= 0x20;
             return f;
         },
         "decrypt vectors: AES-GCM decrypt failed (tag mismatch?)"},
        {"blob too short", [&] { return good.substr(0, 5 + 27); },
         "decrypt vectors: encrypted blob too short: 27 bytes (need at least 28)"},
        {"cut inside the tag", [&] { return good.substr(0, good.size() - 1); },
         "decrypt vectors: AES-GCM decrypt failed"},
        {"missing trailing dimension",
         [&] { return sealed(good_plain.substr(0, good_plain.size() - 8)); },
         "vector data ends early"},
        {"count far beyond the data", [&] { return sealed(le64(1ull << 60) + le64(0)); },
         "vector data ends early"},
        {"vector length beyond the data",
         [&] { return sealed(le64(1) + le64(1) + le64(1) + le64(1ull << 62) + le64(2)); },
         "vector data ends early"},
        {"unencrypted plaintext", [&] { return good_plain; }, "vector file "},
    };
    for (const auto& c : cases) {
        testing::write_file(dir / "vectors.bin", c.file());
        auto r = VectorStore::load(dir / "vectors.bin", kKey);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message().rfind(c.error_prefix, 0), 0u)
            << c.name << ": " << r.error().message();
    }
    testing::write_file(dir / "vectors.bin", good);
    auto other_key = VectorStore::load(dir / "vectors.bin", test_key(99));
    ASSERT_FALSE(other_key.ok());
    EXPECT_EQ(other_key.error().message().rfind("decrypt vectors: AES-GCM decrypt failed", 0), 0u);
    EXPECT_FALSE(VectorStore::load(dir / "absent.bin", kKey).ok());
    // Bytes after the dimension are ignored.
    auto padded = VectorStore::deserialize(good_plain + "extra");
    ASSERT_TRUE(padded.ok());
    EXPECT_EQ(padded->serialize(), good_plain);
}

TEST(VectorSearch, OrderTiesTopKAndFilters) {
    const float s = std::sqrt(0.5f);
    VectorStore st = store_of(2, {{10, 1, {1, 0}},
                                  {20, 2, {0, 1}},
                                  {30, 3, {1, 0}},  // ties with the first: store order
                                  {40, 4, {s, s}},
                                  {50, 5, {0, 0}},  // zero vector: score 0, still a hit
                                  {60, 6, {-1, 0}}});
    const std::vector<float> q = {2, 0};  // not unit length: search does not rely on it
    auto all = st.search_filtered(q, 100, nullptr);
    EXPECT_EQ(file_ids(all), (std::vector<int64_t>{1, 3, 4, 2, 5, 6}));
    EXPECT_FLOAT_EQ(all[0].score, 1.0f);
    EXPECT_FLOAT_EQ(all[2].score, s);
    EXPECT_EQ(all[4].score, 0.0f);
    EXPECT_FLOAT_EQ(all[5].score, -1.0f);
    EXPECT_EQ(all[0].chunk_id, 10);
    EXPECT_EQ(file_ids(st.search_filtered(q, 2, nullptr)), (std::vector<int64_t>{1, 3}));
    EXPECT_TRUE(st.search_filtered(q, 0, nullptr).empty());

    std::unordered_set<int64_t> some = {2, 3}, none, absent = {99};
    EXPECT_EQ(file_ids(st.search_filtered(q, 10, &some)), (std::vector<int64_t>{3, 2}));
    EXPECT_TRUE(st.search_filtered(q, 10, &none).empty());
    EXPECT_TRUE(st.search_filtered(q, 10, &absent).empty());

    EXPECT_EQ(file_ids(st.search_by_vector(q, 3, 1)), (std::vector<int64_t>{3, 4, 2}));
    EXPECT_TRUE(st.search_filtered(std::vector<float>{0, 0}, 10, nullptr).empty());
    VectorStore single = store_of(2, {{1, 7, {1, 0}}, {2, 7, {0, 1}}});
    EXPECT_TRUE(single.search_by_vector(q, 10, 7).empty());
}

TEST(VectorSearch, EntriesOfOtherLengthsAndNanScores) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    VectorStore st = store_of(2, {{1, 1, {nan, 0}},   // NaN score: ranked last
                                  {2, 2, {-1, 0}},    // -1
                                  {3, 3, {1, 0, 1}},  // longer: full norm sqrt(2)
                                  {4, 4, {1}},        // shorter: common prefix
                                  {5, 5, {nan, nan, nan}}});
    auto hits = st.search_filtered(std::vector<float>{1, 0}, 10, nullptr);
    ASSERT_EQ(file_ids(hits), (std::vector<int64_t>{4, 3, 2, 1, 5}));
    EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
    EXPECT_FLOAT_EQ(hits[1].score, 1.0f / std::sqrt(2.0f));
    EXPECT_TRUE(std::isnan(hits[3].score));
    EXPECT_EQ(file_ids(st.search_filtered(std::vector<float>{1, 0}, 3, nullptr)),
              (std::vector<int64_t>{4, 3, 2}));
}

// Large stores are searched on several threads; the merged result must equal a plain
// stable sort. Small integer components keep every score exact, so ties are real ties.
TEST(VectorSearch, ParallelSearchMatchesAStableSortOfAllScores) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> comp(-2, 2);
    VectorStore st(8);
    for (int i = 0; i < 60000; ++i) {
        VectorEntry e{i, i / 3, std::vector<float>(8)};
        for (auto& x : e.vector) x = static_cast<float>(comp(rng));
        st.entries.push_back(std::move(e));
    }
    const std::vector<float> q = {1, 0, -1, 2, 0, 1, 1, -2};
    struct Scored {
        float score;
        size_t index;
    };
    std::vector<Scored> reference;
    float qn = std::sqrt(12.0f);  // 1 + 1 + 4 + 1 + 1 + 4
    for (size_t i = 0; i < st.entries.size(); ++i) {
        const auto& v = st.entries[i].vector;
        float dot = 0, n2 = 0;
        for (size_t j = 0; j < 8; ++j) {
            dot += v[j] * q[j];
            n2 += v[j] * v[j];
        }
        float en = std::sqrt(n2);
        reference.push_back({en < 1e-10f ? 0.0f : dot / (qn * en), i});
    }
    std::stable_sort(reference.begin(), reference.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });
    for (size_t k : {1u, 20u, 1000u}) {
        auto hits = st.search_filtered(q, k, nullptr);
        ASSERT_EQ(hits.size(), k);
        for (size_t i = 0; i < k; ++i) {
            ASSERT_EQ(hits[i].chunk_id, st.entries[reference[i].index].chunk_id) << k << " " << i;
            ASSERT_EQ(hits[i].score, reference[i].score);
        }
    }
}

TEST(VectorStoreEdits, RemovalKeepsOrderAndLookupFollowsStoreOrder) {
    VectorStore st =
        store_of(1, {{1, 10, {1}}, {2, 20, {1}}, {3, 10, {1}}, {4, 30, {1}}, {5, 20, {1}}});
    auto of_10 = st.get_vectors_by_file(10);
    ASSERT_EQ(of_10.size(), 2u);
    EXPECT_EQ(of_10[0]->chunk_id, 1);
    EXPECT_EQ(of_10[1]->chunk_id, 3);
    EXPECT_TRUE(st.get_vectors_by_file(99).empty());

    size_t capacity = st.entries.capacity();
    st.remove_file(30);
    EXPECT_EQ(st.entries.capacity(), capacity);
    st.remove_by_file_ids({});
    EXPECT_EQ(st.entries.size(), 4u);
    const int64_t gone[] = {10, 99};
    st.remove_by_file_ids(gone);
    ASSERT_EQ(st.entries.size(), 2u);
    EXPECT_EQ(st.entries[0].chunk_id, 2);
    EXPECT_EQ(st.entries[1].chunk_id, 5);
    EXPECT_EQ(st.entries.capacity(), 2u);
    const int64_t rest[] = {20};
    st.remove_by_file_ids(rest);
    EXPECT_EQ(st.entries.capacity(), 0u);
}

TEST(VectorSearch, DimensionMismatchLogsOncePerStoreAndOnlyForFilteredSearch) {
    LogCapture log;
    VectorStore empty(384);
    EXPECT_TRUE(empty.search_filtered(std::vector<float>(3, 1.0f), 5, nullptr).empty());
    EXPECT_EQ(log.count("dimension mismatch"), 0u);
    VectorStore st = store_of(384, {{1, 1, std::vector<float>(384, 1.0f)}});
    EXPECT_TRUE(st.search_by_vector(std::vector<float>(3, 1.0f), 5, std::nullopt).empty());
    EXPECT_EQ(log.count("dimension mismatch"), 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(st.search_filtered(std::vector<float>(3, 1.0f), 5, nullptr).empty());
    const char* line =
        "ERROR app_lib::ml: vector store dimension mismatch: store is 384-d, query is 3-d - "
        "semantic search returns nothing until the index is re-embedded";
    EXPECT_EQ(log.count(line), 1u);
    // The flag belongs to the store: another store reports its own mismatch.
    VectorStore other = store_of(384, {{1, 1, std::vector<float>(384, 1.0f)}});
    EXPECT_TRUE(other.search_filtered(std::vector<float>(3, 1.0f), 5, nullptr).empty());
    EXPECT_EQ(log.count(line), 2u);
}

TEST(VectorStoreWidth, AnEmptyStoreTakesTheFirstWidthAndABatchOfAnotherIsRefusedWhole) {
    LogCapture log;
    VectorStore st(384);
    ASSERT_TRUE(st.append({{1, 1, {1, 0}}, {2, 1, {0, 1}}}).ok());
    EXPECT_EQ(st.dimension, 2u);
    EXPECT_EQ(st.search_filtered(std::vector<float>{1, 0}, 5, nullptr).size(), 2u);

    struct Case {
        const char* name;
        std::vector<VectorEntry> batch;
        const char* error;
        const char* logged;
    };
    const Case cases[] = {
        {"another width",
         {{3, 2, {1, 0, 0}}, {4, 2, {0, 1, 0}}},
         "vectors 3 wide do not fit a store of vectors 2 wide",
         "refused a batch of 2 vectors 3 wide: the store holds vectors 2 wide"},
        {"mixed widths",
         {{3, 2, {1, 0}}, {4, 2, {0, 1, 0}}},
         "a batch of vectors of mixed widths (2 and 3)",
         "refused a batch of 2 vectors of mixed widths (2 and 3)"},
        {"empty vectors", {{3, 2, {}}}, "a batch of empty vectors", "refused a batch of 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status refused = st.append(c.batch);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), c.error);
        EXPECT_EQ(log.count(c.logged), 1u);
        EXPECT_EQ(st.entries.size(), 2u);
        EXPECT_EQ(st.dimension, 2u);
    }
    // Emptied, the store takes the width of the next batch.
    st.remove_file(1);
    ASSERT_TRUE(st.append({{5, 3, {0, 0, 1}}}).ok());
    EXPECT_EQ(st.dimension, 3u);
    EXPECT_TRUE(st.append({}).ok());
}

TEST(VectorStoreWidth, AnOpenedFileKeepsTheWidthOfItsEntries) {
    TempDir dir;
    const fs::path path = dir / "vectors.bin";
    struct Case {
        const char* name;
        VectorStore written;
        uint64_t width;
        std::vector<int64_t> kept_chunks;
        const char* logged;
    };
    const Case cases[] = {
        {"a recorded width the entries lack",
         store_of(384, {{1, 1, {1, 0}}, {2, 1, {0, 1}}}),
         2,
         {1, 2},
         "the vector file records a width of 384 for vectors 2 wide"},
        {"entries of two widths",
         store_of(384, {{1, 1, std::vector<float>(384, 1)}, {2, 1, {0, 1}}, {3, 2, {1, 1}}}),
         2,
         {2, 3},
         "the vector file mixed widths: kept the 2 vectors 2 wide, dropped 1 others"},
        {"one width throughout", store_of(2, {{1, 1, {1, 0}}}), 2, {1}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ASSERT_TRUE(c.written.save(path, kKey).ok());
        VectorStore opened = open_vector_store(path, 384, kKey);
        EXPECT_EQ(opened.dimension, c.width);
        std::vector<int64_t> chunks;
        for (const VectorEntry& e : opened.entries) chunks.push_back(e.chunk_id);
        EXPECT_EQ(chunks, c.kept_chunks);
        if (c.logged != nullptr) {
            EXPECT_EQ(log.count(c.logged), 1u);
        }
        if (c.logged == nullptr) {
            EXPECT_EQ(log.count("the vector file"), 0u);
        }
        EXPECT_EQ(opened.search_filtered(std::vector<float>{1, 1}, 5, nullptr).size(),
                  c.kept_chunks.size());
    }
}

class OpenAtStart : public ::testing::Test {
  protected:
    fs::path path() const { return dir / "vectors.bin"; }
    fs::path marker() const { return dir / "vectors.bin.sealed"; }
    std::vector<fs::path> set_aside() const {
        std::vector<fs::path> out;
        for (const auto& f : files_in(dir.path()))
            if (f.string().rfind("vectors.bin.unreadable-", 0) == 0) out.push_back(dir / f);
        return out;
    }
    TempDir dir;
    VectorStore sample = store_of(2, {{5, 50, {0.5f, 0.25f}}});
};

TEST_F(OpenAtStart, MissingFileGivesAnEmptyStoreAndEncryptedOneLoads) {
    VectorStore fresh = open_vector_store(path(), 384, kKey);
    EXPECT_TRUE(fresh.entries.empty());
    EXPECT_EQ(fresh.dimension, 384u);
    EXPECT_TRUE(fs::exists(marker()));

    ASSERT_TRUE(sample.save(path(), kKey).ok());
    VectorStore loaded = open_vector_store(path(), 384, kKey);
    EXPECT_EQ(loaded.serialize(), sample.serialize());
}

TEST_F(OpenAtStart, AFileThatFailsToLoadIsMovedAsideBeforeAnySave) {
    ASSERT_TRUE(sample.save(path(), kKey).ok());
    const std::string original = testing::read_file(path());
    VectorStore s = open_vector_store(path(), 384, test_key(42));  // the key was lost
    EXPECT_TRUE(s.entries.empty());
    ASSERT_TRUE(s.save(path(), test_key(42)).ok());
    auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_file(aside[0]), original);
}

TEST_F(OpenAtStart, PlaintextIsMigratedOnceAndNeverTrustedAfterwards) {
    LogCapture log;
    testing::write_file(path(), sample.serialize());
    VectorStore migrated = open_vector_store(path(), 384, kKey);
    EXPECT_EQ(migrated.serialize(), sample.serialize());
    EXPECT_EQ(testing::read_file(path()).substr(0, 5), std::string("VNE1\0", 5));
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(log.count("is in legacy plaintext format; will be re-encrypted on next save"), 1u);
    EXPECT_TRUE(VectorStore::load(path(), kKey).ok());

    // A plaintext file that appears later is set aside, not read.
    testing::write_file(path(), sample.serialize());
    EXPECT_TRUE(open_vector_store(path(), 384, kKey).entries.empty());
    EXPECT_EQ(set_aside().size(), 1u);
}

TEST_F(OpenAtStart, ShortOrEmptyLegacyFilesFailWithEndOfDataAndAreSetAside) {
    for (const char* content : {"", "VNE"}) {
        testing::write_file(path(), content);
        fs::remove(marker());
        LogCapture log;
        VectorStore s = open_vector_store(path(), 512, kKey);
        EXPECT_TRUE(s.entries.empty());
        EXPECT_EQ(s.dimension, 512u);
        EXPECT_EQ(log.count("vector data ends early"), 1u) << content;
        EXPECT_FALSE(fs::exists(path()));
        for (const auto& p : set_aside()) fs::remove(p);
    }
}

}  // namespace
}  // namespace vantorel::ml
