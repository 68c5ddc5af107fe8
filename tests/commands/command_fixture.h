// A shared state for the command tests: a real database and vector stores in a temporary
// data folder, one indexed folder, the search engine over them, recorded file actions and a
// task runtime; `run` calls one command body as the dispatcher would. One test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/command_table.h"
#include "commands/files.h"
#include "commands/previews.h"
#include "fakes/recording_file_actions.h"
#include "support/temp_dir.h"

namespace vantorel::testing {

inline DatabaseKey command_test_key() {
    DatabaseKey::Bytes b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x21 + i * 5);
    return DatabaseKey(b);
}

class CommandFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(data_);
        std::filesystem::create_directories(folder_);
        auto db = Database::open(data_ / "vantorel.db", command_test_key());
        ASSERT_TRUE(db.ok()) << db.error().message();
        ASSERT_TRUE(db->insert_folder(folder_.string()).ok());
        state_->db = *db;
        state_->app_data_dir = data_;
        state_->database_key = command_test_key();
        state_->vector_store.emplace(ml::VectorStore(4), data_ / "vectors.bin");
        state_->clip_vector_store.emplace(ml::VectorStore(4), data_ / "clip_vectors.bin");
        state_->search_engine.emplace(search::SearchEngine(*db, *state_->vector_store));
        actions_->trash_dir = dir_ / "trash";
        state_->file_actions = actions_;
        app_.runtime = std::make_shared<TaskRuntime>();
        add_files_commands(table_);
        add_previews_commands(table_);
    }
    void TearDown() override { app_.runtime->shutdown(); }

    Result<Json> run(const std::string& name, Json args = Json::object()) {
        CommandArgs a(name, std::move(args));
        CommandContext ctx{*state_, app_, window_, a};
        const CommandEntry* e = table_.find(name);
        if (e == nullptr) return Error("no body for " + name);
        return e->body(ctx);
    }

    // Writes a file in the indexed folder and gives it a row with one chunk of `text`, and a
    // vector in each store; returns its id.
    int64_t index_file(const std::string& relative, const std::string& text = "hello world") {
        const auto path = folder_ / relative;
        write_file(path, text);
        FileRecord f;
        f.path = path.string();
        f.filename = path.filename().string();
        f.extension = path.extension().string().empty() ? "" : path.extension().string().substr(1);
        f.indexed_at = "2024-01-01T00:00:00Z";
        f.modified_at = "2024-01-01T00:00:00Z";
        ChunkRecord c;
        c.text = text;
        c.created_at = f.indexed_at;
        auto id = state_->db->insert_file_with_chunks(f, {c});
        EXPECT_TRUE(id.ok());
        for (auto* store : {&*state_->vector_store, &*state_->clip_vector_store}) {
            auto g = store->lock();
            g->entries.push_back(ml::VectorEntry{0, *id, {1, 0, 0, 0}});
        }
        return *id;
    }

    size_t vectors_of(int64_t id) {
        auto g = state_->vector_store->lock();
        return g->get_vectors_by_file(id).size();
    }

    TempDir dir_;
    std::filesystem::path data_ = dir_ / "data";
    std::filesystem::path folder_ = dir_ / "docs";
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
    std::shared_ptr<RecordingFileActions> actions_ = std::make_shared<RecordingFileActions>();
    AppHandle app_;
    std::string window_ = "main";
    CommandTable table_;
};

}  // namespace vantorel::testing
