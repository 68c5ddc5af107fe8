// The question tests' world: a temporary encrypted database with a 3-dimensional text store,
// an engine over them with a scripted query embedder, a task runtime, recorded events, and
// the chat and summary handles over one reply script (tests/fakes/reply_engine.h), tied
// together in a chat context. Profile "balanced", 16,384 MB unless a test says otherwise.
// One test thread; generations run on the runtime's workers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chat/chat_context.h"
#include "core/event_sink.h"
#include "core/task_runtime.h"
#include "db/db_test_support.h"
#include "fakes/fake_query_embedder.h"
#include "fakes/reply_engine.h"
#include "search/search_engine.h"

namespace vantorel::testing {

// A chunk text of `n` words.
inline std::string words(size_t n, const std::string& word = "filler") {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + word;
    return s;
}

struct ChatFixture : ::testing::Test {
    TempDir dir;
    Database db = must(Database::open(dir / "vantorel.db", test_key()));
    ml::SharedVectorStore store{ml::VectorStore(3), dir / "vectors.bin"};
    std::shared_ptr<FakeQueryEmbedder> embedder = std::make_shared<FakeQueryEmbedder>();
    search::SharedSearchEngine engine{make_engine()};
    std::shared_ptr<ReplyScript> script = std::make_shared<ReplyScript>();
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    std::shared_ptr<TaskRuntime> runtime =
        std::make_shared<TaskRuntime>(TaskRuntime::Options{4, 1});
    std::shared_ptr<std::atomic<uint64_t>> ram = std::make_shared<std::atomic<uint64_t>>(16384);
    chat::ChatContext ctx = make_context();

    ChatFixture() { must(db.set_setting("performance_profile", "balanced")); }

    search::SearchEngine make_engine() {
        search::SearchEngine e(db, store);
        e.set_diagnostic_sink([](std::string_view) {});
        e.set_embedder(std::shared_ptr<const search::QueryEmbedder>(embedder));
        return e;
    }

    chat::ChatContext make_context() {
        return chat::ChatContext{
            .db = db,
            .engine = engine,
            .rerank = {},
            .chat_llm = reply_handle(script),
            .summary_llm = reply_handle(script),
            .events = events,
            .runtime = runtime,
            .mode = AppModeState(),
            .activity = chat::new_activity(),
            .followups = std::make_shared<chat::FollowupsCache>(),
            .total_ram_mb = [ram = ram] { return ram->load(); },
            .overlay_shown = {},
            .clock = system_clock(),
            .recommended_profile = [] { return PerformanceProfile::Balanced; },
            .chunk_words = 0,
        };
    }

    // A file row with one chunk per text (each chunk's location "{"type":"page","value":i+1}"
    // when `locations`); its id. Call before the first search: the engine caches the rows.
    int64_t add(const std::string& path, const std::vector<std::string>& texts,
                const std::string& modified = "2025-05-01T10:00:00+00:00", bool locations = false) {
        FileRecord f;
        f.path = path;
        f.filename = path.substr(path.find_last_of('/') + 1);
        f.extension = f.filename.substr(f.filename.find_last_of('.') + 1);
        f.size_bytes = 100;
        f.modified_at = modified;
        f.indexed_at = modified;
        f.chunk_count = static_cast<int64_t>(texts.size());
        std::vector<ChunkRecord> chunks;
        for (const auto& t : texts) {
            ChunkRecord c;
            c.chunk_index = static_cast<int64_t>(chunks.size());
            c.text = t;
            c.created_at = modified;
            if (locations)
                c.source_location =
                    "{\"type\":\"page\",\"value\":" + std::to_string(chunks.size() + 1) + "}";
            chunks.push_back(c);
        }
        return must(db.insert_file_with_chunks(f, chunks));
    }

    // Gives every chunk of the file the vector `v` in the text store.
    void embed(int64_t file, std::vector<float> v) {
        for (const ChunkRecord& c : must(db.get_chunks_by_file(file)))
            store.lock()->entries.push_back({c.id, file, v});
    }

    // The file's summary_status column.
    std::string summary_status(int64_t id) const {
        auto rows = must(db.query_list<std::string>(
            "SELECT COALESCE(summary_status, 'none') FROM files WHERE id = ?", {id},
            [](RowReader& r) { return r.text(); }));
        return rows.at(0);
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& e : events->events()) out.push_back(e.name);
        return out;
    }
};

}  // namespace vantorel::testing
