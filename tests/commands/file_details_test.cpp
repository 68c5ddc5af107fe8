// What the index holds about one file, by id: its OCR word boxes, its chunks with their
// location text, and its facts with the extracted metadata (without the summary, caption and
// word boxes, which have their own commands). A missing file or broken metadata is empty data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_harness.h"

namespace vantorel {
namespace {

using testing::CommandHarness;

// Stores file rows with chosen metadata and chunks, then compares the exact text of three read
// commands asked for the same id. add_file supplies fixed sizes and times so that the expected
// answers can be written out in full, and gives the chunks the creation time that chunk() leaves
// unset. A failed insert marks the test as failed and yields id 0, so the test runs on. Names
// passed in need a dot, or the whole name becomes the extension.
int64_t add_file(const CommandHarness& h, const std::string& name,
                 std::optional<std::string> metadata, std::vector<ChunkRecord> chunks) {
    FileRecord f;
    f.path = "/docs/" + name;
    f.filename = name;
    f.extension = name.substr(name.rfind('.') + 1);
    f.size_bytes = 1234;
    f.modified_at = "2024-05-01T00:00:00+00:00";
    f.indexed_at = "2024-05-02T00:00:00+00:00";
    f.metadata_json = std::move(metadata);
    f.chunk_count = static_cast<int64_t>(chunks.size());
    for (ChunkRecord& c : chunks) c.created_at = f.indexed_at;
    auto id = h.db().insert_file_with_chunks(f, chunks);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
}

// The location is stored as plain text, so get_file_chunks must return it as an escaped string,
// not as a nested object.
ChunkRecord chunk(int64_t index, std::string text, std::optional<std::string> location) {
    ChunkRecord c;
    c.chunk_index = index;
    c.text = std::move(text);
    c.source_location = std::move(location);
    return c;
}

TEST(FileDetails, WordsChunksAndMetadataOfEachKindOfFile) {
    CommandHarness h;
    // Used both as stored input and as the expected answer, so its key order and number format
    // must match what the command prints.
    const std::string words =
        R"([{"text":"Total","x":0.1,"y":0.2,"width":0.05,"height":0.01,"page":0},)"
        R"({"text":"due","x":0.3,"y":0.2,"width":0.04,"height":0.01,"page":1}])";
    // The chunks go in as 1, then 0, while the answer is expected in index order.
    const int64_t scanned = add_file(h, "scan.pdf",
                                     R"({"pages":2,"summary":"a bill","ocr_words":)" + words +
                                         R"(,"ai_caption":"paper","author":"Ann"})",
                                     {chunk(1, "due in May", R"({"type":"page","value":2})"),
                                      chunk(0, "Total 40", std::nullopt)});
    const int64_t broken = add_file(h, "broken.txt", "{not json", {});
    // Valid JSON that isn't an object: it has no word boxes to give, but its metadata comes back
    // whole, where the unparsable text of broken.txt becomes null.
    const int64_t listed = add_file(h, "list.json", "[1,2]", {});
    const int64_t plain = add_file(h, "plain.txt", std::nullopt, {});
    struct Case {
        int64_t id;
        const char* ocr_words;
        const char* chunks;
        std::string metadata;  // the "metadata" value
    };
    const Case cases[] = {
        {scanned, nullptr,
         R"([{"chunk_index":0,"source_location":null,"text":"Total 40"},)"
         R"({"chunk_index":1,"source_location":"{\"type\":\"page\",\"value\":2}","text":"due in May"}])",
         R"({"pages":2,"author":"Ann"})"},
        {broken, "[]", "[]", "null"},
        {listed, "[]", "[]", "[1,2]"},
        {plain, "[]", "[]", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Json args = {{"fileId", c.id}};
        // A null ocr_words means the shared words text, which can't be written as a literal in the
        // table.
        EXPECT_EQ(h.text("get_ocr_words", args), c.ocr_words ? c.ocr_words : words);
        EXPECT_EQ(h.text("get_file_chunks", args), c.chunks);
        EXPECT_EQ(h.text("get_file_metadata", args),
                  R"({"chunk_count":)" + std::to_string(c.id == scanned ? 2 : 0) +
                      R"(,"indexed_at":"2024-05-02T00:00:00+00:00","metadata":)" + c.metadata +
                      R"(,"modified_at":"2024-05-01T00:00:00+00:00","size_bytes":1234})");
    }
    // An unknown file is empty data.
    const Json unknown = {{"fileId", 987654}};
    EXPECT_EQ(h.text("get_ocr_words", unknown), "[]");
    EXPECT_EQ(h.text("get_file_chunks", unknown), "[]");
    // Without a row the size, times and chunk count are left out altogether, so a caller can tell
    // this from a stored file with null metadata.
    EXPECT_EQ(h.text("get_file_metadata", unknown), R"({"metadata":null})");
    // An id of the wrong type is still an error; only a well-formed unknown id gives empty data.
    EXPECT_EQ(h.text("get_file_metadata", {{"fileId", "x"}}),
              testing::invalid_arg_text("get_file_metadata", "fileId",
                                        "invalid type: string \"x\", expected i64"));
}

}  // namespace
}  // namespace vantorel
