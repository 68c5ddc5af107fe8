// A temporary data folder for the tests of the index writers and the background jobs: a
// database with one picked folder, the two vector stores (text of dimension 4, image of 2), a
// task runtime, fake models, a fake extractor and OCR, and readers of what the index holds.
// Owned by one test; the fakes may be called from the jobs' threads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/db_test_support.h"
#include "fakes/fake_models.h"
#include "indexer/single_file_reindex.h"
#include "support/temp_dir.h"

namespace vantorel::testing {

// Reads small files as their text, with {"extractor_version": 6}; a file over 4 KiB reads as
// "large file text". Fails, answers white space or hangs (until its stop) on demand.
struct FakeExtractor {
    std::atomic<int> calls{0};
    std::atomic<bool> fail{false};
    std::atomic<bool> blank{false};
    std::atomic<bool> hang{false};

    indexer::Extractor fn() {
        return [this](const std::filesystem::path& p,
                      const extract::ExtractOptions& o) -> Result<extract::ExtractedContent> {
            ++calls;
            while (hang && !o.cancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (fail) return make_error("fake extraction failure");
            extract::ExtractedContent c;
            c.text = blank                                  ? std::string(" \n\t ")
                     : std::filesystem::file_size(p) > 4096 ? std::string("large file text")
                                                            : read_file(p);
            c.metadata = Json::object();
            (*c.metadata)["extractor_version"] = 6;
            return c;
        };
    }
};

class IndexFixture : public ::testing::Test {
  protected:
    IndexFixture() {
        std::filesystem::create_directories(root_);
        must(db_.insert_folder(root()));
        host_.extractor = extractor_.fn();
        host_.ocr = [this](const std::filesystem::path&) -> Result<std::string> {
            std::lock_guard lock(ocr_mutex_);
            return ocr_text_;
        };
        host_.diagnostics = [](std::string_view) {};
        scope::WalkHost walk;
        walk.user_names = {"tester"};
        walk.volume_roots = {dir_ / "media"};
        walk.is_dataless = [](const struct stat&) { return false; };
        host_.walk_host = walk;
        host_.extraction_limit = std::chrono::seconds(5);
    }

    std::string root() const { return root_.string(); }
    std::string at(const std::string& rel) const { return (root_ / rel).string(); }
    std::string write(const std::string& rel, const std::string& bytes) {
        write_file(root_ / rel, bytes);
        return at(rel);
    }
    void set_ocr(std::string text) {
        std::lock_guard lock(ocr_mutex_);
        ocr_text_ = std::move(text);
    }

    indexer::ImageReindexDeps image_deps(bool embedder = true, bool captioner = false) {
        return {captioner ? captioner_ : nullptr, embedder ? clip_ : nullptr, image_store_, true};
    }

    Status reindex(const std::string& path, const indexer::TextEmbedder* embedder,
                   const indexer::ImageReindexDeps* image = nullptr) {
        return indexer::reindex_single_file(path, db_, text_store_, embedder, image, runtime_,
                                            host_);
    }

    std::optional<FileRecord> row(const std::string& path) {
        return must(db_.get_file_by_path(path));
    }
    std::vector<ChunkRecord> chunks(int64_t file_id) {
        return must(db_.get_chunks_by_file(file_id));
    }
    // Chunk ids of the text store's entries of one file, in store order.
    std::vector<int64_t> text_vectors(int64_t file_id) {
        std::vector<int64_t> out;
        for (const ml::VectorEntry& e : text_store_.lock()->entries)
            if (e.file_id == file_id) out.push_back(e.chunk_id);
        return out;
    }
    size_t image_vectors(int64_t file_id) {
        size_t n = 0;
        for (const ml::VectorEntry& e : image_store_.lock()->entries)
            if (e.file_id == file_id) ++n;
        return n;
    }
    // Every text vector belongs to a stored chunk of its file, and no chunk has two.
    void expect_text_store_consistent() {
        std::set<std::pair<int64_t, int64_t>> chunk_rows;
        for (const ChunkRecord& c : must(db_.get_all_chunks()))
            chunk_rows.insert({c.id, c.file_id});
        std::set<int64_t> seen;
        for (const ml::VectorEntry& e : text_store_.lock()->entries) {
            EXPECT_TRUE(chunk_rows.contains({e.chunk_id, e.file_id}))
                << "orphan vector of chunk " << e.chunk_id;
            EXPECT_TRUE(seen.insert(e.chunk_id).second) << "second vector of chunk " << e.chunk_id;
        }
    }

    TempDir dir_;
    std::filesystem::path root_ = dir_ / "folder";
    Database db_ = must(Database::open(dir_ / "vantorel.db", test_key()));
    ml::SharedVectorStore text_store_{ml::VectorStore(4), dir_ / "vectors.bin"};
    ml::SharedVectorStore image_store_{ml::VectorStore(2), dir_ / "clip_vectors.bin"};
    FakeExtractor extractor_;
    std::shared_ptr<FakeTextEmbedder> embedder_ = std::make_shared<FakeTextEmbedder>();
    std::shared_ptr<FakeImageEmbedder> clip_ = std::make_shared<FakeImageEmbedder>();
    std::shared_ptr<FakeCaptioner> captioner_ = std::make_shared<FakeCaptioner>();
    indexer::ReindexHost host_;
    std::mutex ocr_mutex_;
    std::string ocr_text_;  // guarded by ocr_mutex_
    // Last, so that its pools end before the fakes their jobs call.
    TaskRuntime runtime_;
};

}  // namespace vantorel::testing
