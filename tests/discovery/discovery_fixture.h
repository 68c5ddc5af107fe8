// The shared ground of the watcher and sweep tests: a temporary data folder with its
// database, both vector stores and a pipeline over them, and a recording stand-in for the
// single-file re-index and the name-only writer that writes a plain row per call, so the
// tests see what the index holds afterwards. Owned by one test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/time_format.h"
#include "db/db_test_support.h"
#include "discovery/discovery_hooks.h"
#include "indexer/indexing_pipeline.h"
#include "support/temp_dir.h"

namespace vantorel::discovery {

class DiscoveryFixture : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(root_); }

    std::string root() const { return root_.string(); }
    std::string p(const std::string& rel) const { return (root_ / rel).string(); }

    // A row for `path` with one chunk and one vector in each store, as a folder run leaves it.
    int64_t add_row(const std::string& path, std::optional<std::string> hash = std::nullopt,
                    std::string indexed_at = "2024-01-01T00:00:00+00:00") {
        FileRecord f;
        f.path = path;
        f.filename = std::filesystem::path(path).filename().string();
        f.size_bytes = 1;
        f.modified_at = indexed_at;
        f.indexed_at = std::move(indexed_at);
        f.content_hash = std::move(hash);
        f.chunk_count = 1;
        ChunkRecord c;
        c.text = "text of " + f.filename;
        c.created_at = f.indexed_at;
        const int64_t id = testing::must(db_.insert_file_with_chunks(f, {c}));
        text_store_.lock()->entries.push_back(ml::VectorEntry{id * 10, id, {1, 0, 0, 0}});
        image_store_.lock()->entries.push_back(ml::VectorEntry{0, id, {0, 1}});
        return id;
    }
    bool has_row(const std::string& path) {
        auto r = db_.get_file_by_path(path);
        return r && r->has_value();
    }
    size_t text_vectors() { return text_store_.lock()->entries.size(); }
    size_t image_vectors() { return image_store_.lock()->entries.size(); }

    // Stands in for the single-file re-index: records the call and writes the file's row.
    ReindexFile reindex() {
        return [this](const std::string& path, const BatchModels& models) -> Status {
            {
                std::lock_guard lock(mutex_);
                reindexed_.push_back(path);
                embedders_.push_back(models.embedder.get());
                if (failing_.contains(path)) return make_error("cannot read {}", path);
            }
            FileRecord f;
            f.path = path;
            f.filename = std::filesystem::path(path).filename().string();
            f.indexed_at = format_rfc3339(std::chrono::system_clock::now());
            f.modified_at = f.indexed_at;
            return db_.insert_file(f).ok() ? Status() : make_error("row write failed");
        };
    }
    WriteNameOnly name_only() {
        return [this](const scope::FileInfo& file, const BatchModels&) -> Status {
            std::lock_guard lock(mutex_);
            named_.push_back(file.path);
            return {};
        };
    }
    std::vector<std::string> reindexed() {
        std::lock_guard lock(mutex_);
        return reindexed_;
    }
    // The text embedder each re-index was handed.
    std::vector<const indexer::TextEmbedder*> embedders() {
        std::lock_guard lock(mutex_);
        return embedders_;
    }
    std::vector<std::string> named() {
        std::lock_guard lock(mutex_);
        return named_;
    }
    void fail_on(const std::string& path) {
        std::lock_guard lock(mutex_);
        failing_.insert(path);
    }

    testing::TempDir dir_;
    std::filesystem::path root_ = dir_ / "folder";
    Database db_ = testing::must(Database::open(dir_ / "vantorel.db", testing::test_key()));
    ml::SharedVectorStore text_store_{ml::VectorStore(4), dir_ / "vectors.bin"};
    ml::SharedVectorStore image_store_{ml::VectorStore(2), dir_ / "clip_vectors.bin"};
    TaskRuntime runtime_;
    indexer::ModelSlots slots_;  // shared with the pipeline: a test may swap models
    indexer::IndexingPipeline pipeline_{
        db_, slots_, text_store_, image_store_, testing::test_key(), runtime_};

  private:
    std::mutex mutex_;
    std::vector<std::string> reindexed_;                   // guarded by mutex_
    std::vector<std::string> named_;                       // guarded by mutex_
    std::vector<const indexer::TextEmbedder*> embedders_;  // guarded by mutex_
    std::set<std::string> failing_;                        // guarded by mutex_
};

}  // namespace vantorel::discovery
