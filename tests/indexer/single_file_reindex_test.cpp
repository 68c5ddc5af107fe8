/*
 * Exercises re-indexing of one file through a shared fixture: which paths are admitted, what
 * errors, embedders and image models do to the stored row, and how name-only rows are written.
 * Tests plant a file or pass its size and time, call reindex or write_name_only_file, then read
 * back the row, its chunks and its text and image vectors. A rewrite shows as a new file id, so
 * the checks look for leftover vectors under the old id as well as the new one. The fakes keep
 * their switches between calls, so a test that reuses one must reset it first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "core/settings_keys.h"
#include "indexer/content_hash.h"
#include "indexer/index_fixture.h"
#include "indexer/index_rows.h"
#include "indexer/path_write_locks.h"
#include "support/special_files.h"

namespace vantorel::indexer {
namespace {

namespace fs = std::filesystem;
using testing::must;

constexpr const char* kText = "alpha beta gamma delta";

class Reindex : public testing::IndexFixture {};

// What a re-index left for a path that had a row with chunks and vectors.
enum class Outcome { Kept, Reindexed, Emptied, NameOnly, NoRow };

// Each case says how to make a file, whether it already has a row, and what one more reindex must
// leave behind.
TEST_F(Reindex, AdmissionTable) {
    const fs::path home = dir_ / "home";
    const fs::path pc = dir_ / "pc";
    fs::create_directories(home);
    fs::create_directories(pc);
    must(db_.insert_folder(home.string()));
    must(db_.set_folder_scope(home.string(), "home"));
    must(db_.insert_folder(pc.string()));
    must(db_.set_folder_scope(pc.string(), "whole_pc"));
    // One volume root lies in the home-scoped folder and one below root_. The same media/disk
    // layout gives a name-only row in the first and full indexing in the second, so the folder
    // decides, not the shape of the path.
    host_.walk_host->volume_roots = {home / "media", root_ / "media"};

    struct Case {
        const char* name;
        // Makes the file (after a first index where `seed` is set) and returns its path.
        std::function<std::string()> setup;
        // With seed set, setup runs twice, before and after the first index, so it must be
        // repeatable. The Kept outcome needs a seed, since its check dereferences the earlier row.
        bool seed;
        bool with_image_deps;
        Outcome outcome;
    };
    // Grows or cuts the file in place; growth adds zero bytes. The limit is inclusive: 52'428'800
    // bytes (50 * 1024 * 1024) are still indexed, and one byte more leaves a row without chunks.
    const auto resize = [](const std::string& p, uintmax_t n) {
        fs::resize_file(p, n);
        return p;
    };
    const std::vector<Case> cases = {
        {"size 0", [&] { return resize(write("zero.txt", kText), 0); }, true, false,
         Outcome::Emptied},
        {"size at the limit", [&] { return resize(write("max.txt", kText), 52'428'800); }, true,
         false, Outcome::Reindexed},
        {"size over the limit", [&] { return resize(write("big.txt", kText), 52'428'801); }, true,
         false, Outcome::Emptied},
        {"disabled extension in capitals",
         [&] {
             must(db_.set_setting(settings::kDisabledExtensions, R"(["PDF"])"));
             return write("report.pdf", "changed words");
         },
         true, false, Outcome::Kept},
        {"no extension",
         [&] {
             must(db_.set_setting(settings::kDisabledExtensions, R"(["PDF", ""])"));
             return write("README", "changed words");
         },
         true, false, Outcome::Reindexed},
        {"a setting that is no JSON array",
         [&] {
             must(db_.set_setting(settings::kDisabledExtensions, "pdf"));
             return write("other.pdf", "changed words");
         },
         true, false, Outcome::Reindexed},
        {"system-excluded location",
         [&] {
             testing::write_file(pc / "etc" / "x.conf", kText);
             return (pc / "etc" / "x.conf").string();
         },
         false, false, Outcome::NoRow},
        {"private folder",
         [&] {
             testing::write_file(root_ / ".secret" / "notes.txt", kText);
             return at(".secret/notes.txt");
         },
         false, false, Outcome::NoRow},
        {"below a volume root in a home folder",
         [&] {
             testing::write_file(home / "media" / "disk" / "doc.txt", kText);
             return (home / "media" / "disk" / "doc.txt").string();
         },
         false, false, Outcome::NameOnly},
        {"a volume-like path in a picked folder",
         [&] { return write("media/disk/doc.txt", "changed words"); }, true, false,
         Outcome::Reindexed},
        {"symbolic link",
         [&] {
             testing::write_file(dir_ / "outside.txt", kText);
             fs::create_symlink(dir_ / "outside.txt", root_ / "link.txt");
             return at("link.txt");
         },
         false, false, Outcome::NoRow},
        {"FIFO",
         [&] {
             // Opening a FIFO that has no writer can block, so the file type has to be judged
             // before anything reads from the path.
             testing::make_fifo(root_ / "pipe.txt");
             return at("pipe.txt");
         },
         false, false, Outcome::NoRow},
        {"path of no indexed folder",
         [&] {
             testing::write_file(dir_ / "elsewhere" / "a.txt", kText);
             return (dir_ / "elsewhere" / "a.txt").string();
         },
         false, false, Outcome::NoRow},
        {"image without dependencies", [&] { return write("photo.PNG", "new pixels"); }, true,
         false, Outcome::Kept},
        {"image with no enrichment", [&] { return write("photo2.png", "new pixels"); }, true, true,
         Outcome::Kept},
        {"white-space text",
         [&] {
             extractor_.blank = true;
             return write("blank.txt", "changed words");
         },
         true, false, Outcome::Emptied},
        // New files without text, or images without enrichment, get a row, so that a sweep
        // of the unchanged folder passes over them.
        {"new file of white-space text",
         [&] {
             extractor_.blank = true;
             return write("blank-new.txt", "new words");
         },
         false, false, Outcome::Emptied},
        {"new image with no enrichment", [&] { return write("photo3.png", "new pixels"); }, false,
         true, Outcome::Reindexed},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one extractor, one settings table and one OCR fake, so what the previous
        // case set is cleared before this one's setup.
        extractor_.blank = false;
        must(db_.delete_setting(settings::kDisabledExtensions));
        set_ocr("");
        std::optional<FileRecord> before;
        std::string path = c.setup();
        if (c.seed) {
            // A first index of ordinary content (a picture gets OCR text and an image vector),
            // then the case's condition again.
            extractor_.blank = false;
            must(db_.delete_setting(settings::kDisabledExtensions));
            // The limit cases leave over 50 million bytes here; cutting to 0 first makes the
            // seeded content just kText.
            fs::resize_file(path, 0);
            testing::write_file(path, kText);
            set_ocr("seen text");
            ImageReindexDeps deps = image_deps();
            must(reindex(path, embedder_.get(), &deps));
            set_ocr("");
            before = row(path);
            ASSERT_TRUE(before);
            ASSERT_FALSE(text_vectors(before->id).empty());
            path = c.setup();
        }
        const int extractions = extractor_.calls;
        ImageReindexDeps no_models{nullptr, nullptr, image_store_, false};
        // Turning a path away is not a failure: reindex returns ok for every outcome, NoRow and
        // Kept included.
        ASSERT_TRUE(reindex(path, embedder_.get(), c.with_image_deps ? &no_models : nullptr).ok());
        const std::optional<FileRecord> after = row(path);
        switch (c.outcome) {
            case Outcome::NoRow:
                EXPECT_FALSE(after);
                EXPECT_EQ(extractor_.calls, extractions);
                break;
            case Outcome::Kept:
                ASSERT_TRUE(after);
                EXPECT_EQ(*after, *before);
                EXPECT_EQ(text_vectors(after->id).size(), static_cast<size_t>(after->chunk_count));
                break;
            case Outcome::Emptied:
                ASSERT_TRUE(after);
                EXPECT_EQ(after->chunk_count, 0);
                EXPECT_TRUE(chunks(after->id).empty());
                EXPECT_TRUE(text_vectors(after->id).empty());
                // Vectors are looked up by file id, so the old id is checked too; a replaced row
                // could otherwise leave its vectors behind unseen.
                if (before) {
                    EXPECT_TRUE(text_vectors(before->id).empty());
                }
                EXPECT_EQ(after->size_bytes, static_cast<int64_t>(fs::file_size(path)));
                break;
            case Outcome::Reindexed:
                ASSERT_TRUE(after);
                EXPECT_FALSE(after->content_hash);
                EXPECT_GT(after->chunk_count, 0);
                EXPECT_EQ(text_vectors(after->id).size(), static_cast<size_t>(after->chunk_count));
                if (before) {
                    EXPECT_NE(after->id, before->id);
                    EXPECT_TRUE(text_vectors(before->id).empty());
                }
                break;
            case Outcome::NameOnly:
                ASSERT_TRUE(after);
                EXPECT_EQ(extractor_.calls, extractions);
                EXPECT_EQ(after->content_hash->rfind("nameonly:", 0), 0u);
                EXPECT_EQ(chunks(after->id).at(0).text.rfind("File: doc.txt Location: ", 0), 0u);
                break;
        }
    }
    expect_text_store_consistent();
}

// A missing file, a failing extractor and a timed-out one must each return an error. The row and
// vectors of the first good index are compared once, after all three.
TEST_F(Reindex, ErrorsLeaveTheIndexUnchanged) {
    const std::string path = write("a.txt", kText);
    must(reindex(path, embedder_.get()));
    const FileRecord before = *row(path);

    Status missing = reindex(at("gone.txt"), embedder_.get());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);

    extractor_.fail = true;
    Status failed = reindex(path, embedder_.get());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "fake extraction failure");
    extractor_.fail = false;

    extractor_.hang = true;
    // The fake extractor hangs, so the call returns only through this limit; 50 ms keeps the test
    // short. Nothing later in the test extracts, so the limit is not put back.
    host_.extraction_limit = std::chrono::milliseconds(50);
    Status timed_out = reindex(path, embedder_.get());
    extractor_.hang = false;
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().message().rfind("Extraction timed out after ", 0), 0u);

    EXPECT_EQ(*row(path), before);
    EXPECT_EQ(text_vectors(before.id).size(), static_cast<size_t>(before.chunk_count));
}

TEST_F(Reindex, EmbedderShapes) {
    // Enough words for several chunks.
    std::string words;
    for (int i = 0; i < 400; ++i) words += "word" + std::to_string(i) + " ";
    const std::string path = write("long.txt", words);

    must(reindex(path, nullptr));
    const FileRecord plain = *row(path);
    ASSERT_GT(plain.chunk_count, 2);
    EXPECT_TRUE(text_vectors(plain.id).empty());
    const std::vector<ChunkRecord> stored = chunks(plain.id);
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].chunk_index, static_cast<int64_t>(i));
        EXPECT_EQ(stored[i].created_at, plain.indexed_at);
    }

    // The embedder now answers with too few vectors. The call still succeeds and the chunks that
    // got an answer keep theirs, so n chunks end with n - 1 vectors.
    embedder_->answer_short = true;
    must(reindex(path, embedder_.get()));
    const FileRecord shorter = *row(path);
    EXPECT_EQ(text_vectors(shorter.id).size(), static_cast<size_t>(shorter.chunk_count - 1));
    embedder_->answer_short = false;

    // A failing embedder does not fail the re-index; it leaves the new row with text only, and the
    // next run with a working embedder stores a vector for each chunk.
    embedder_->behaviour.fail = true;
    must(reindex(path, embedder_.get()));
    EXPECT_TRUE(text_vectors(row(path)->id).empty());
    embedder_->behaviour.fail = false;

    must(reindex(path, embedder_.get()));
    const FileRecord full = *row(path);
    std::vector<int64_t> ids;
    for (const ChunkRecord& c : chunks(full.id)) ids.push_back(c.id);
    EXPECT_EQ(text_vectors(full.id), ids);
    expect_text_store_consistent();
}

TEST_F(Reindex, ImageEnrichment) {
    const std::string path = write("scan.png", "pixels");
    // A first row marked for a deferred caption, with an old image vector.
    set_ocr("invoice 42");
    ImageReindexDeps clip_only = image_deps(/*embedder=*/true);
    must(reindex(path, embedder_.get(), &clip_only));
    FileRecord first = *row(path);
    EXPECT_EQ(image_vectors(first.id), 1u);
    // An image vector belongs to the file and not to one chunk, so it is stored with chunk id 0.
    for (const ml::VectorEntry& e : image_store_.lock()->entries) EXPECT_EQ(e.chunk_id, 0);
    // Planted by hand so that the next run can show that the pending mark does not survive a
    // re-index.
    must(db_.update_file_metadata(first.id, R"({"caption_pending":true})"));

    // OCR only, no image embedder: has_ocr, no caption, the old image vector gone.
    ImageReindexDeps none = image_deps(/*embedder=*/false);
    must(reindex(path, embedder_.get(), &none));
    FileRecord ocr_only = *row(path);
    Json meta = parse_json(*ocr_only.metadata_json, "m").value();
    EXPECT_EQ(meta["has_ocr"], Json(true));
    EXPECT_FALSE(meta.contains("ai_caption"));
    EXPECT_FALSE(meta.contains("caption_pending"));
    // The sum covers both ids: the old vector must go with the old row, and a run without an image
    // embedder must not add one.
    EXPECT_EQ(image_vectors(first.id) + image_vectors(ocr_only.id), 0u);
    EXPECT_NE(chunks(ocr_only.id).at(0).text.find("OCR text: invoice 42"), std::string::npos);

    // With the captioner and captions allowed: the caption leads the text.
    ImageReindexDeps all = image_deps(true, true);
    must(reindex(path, embedder_.get(), &all));
    FileRecord captioned = *row(path);
    meta = parse_json(*captioned.metadata_json, "m").value();
    EXPECT_EQ(meta["ai_caption"], Json("A picture of scan"));
    EXPECT_EQ(chunks(captioned.id).at(0).text.rfind("AI description: A picture of scan", 0), 0u);
    EXPECT_EQ(image_vectors(captioned.id), 1u);

    // Captions not allowed: none is made even with the captioner.
    all.caption_inline = false;
    const int captions = captioner_->behaviour.calls;
    must(reindex(path, embedder_.get(), &all));
    EXPECT_EQ(captioner_->behaviour.calls, captions);
    expect_text_store_consistent();
}

// A rewrite gives the row a new id, so writers that interleave could leave vectors of a row that
// is already gone. Whichever of the six finishes last, one row with a full set of vectors must
// remain.
TEST_F(Reindex, OverlappingWritersOfOnePathLeaveNoOrphans) {
    std::string words;
    for (int i = 0; i < 300; ++i) words += "w" + std::to_string(i) + " ";
    const std::string path = write("busy.txt", words);
    // Lengthens each writer's work, so that the threads are likely to overlap rather than finish
    // one by one.
    embedder_->behaviour.stall_ms = 2;
    std::vector<std::thread> writers;
    for (int i = 0; i < 6; ++i)
        writers.emplace_back([&] { EXPECT_TRUE(reindex(path, embedder_.get()).ok()); });
    for (std::thread& t : writers) t.join();
    const FileRecord last = *row(path);
    EXPECT_EQ(text_vectors(last.id).size(), static_cast<size_t>(last.chunk_count));
    EXPECT_EQ(must(db_.query_int("SELECT COUNT(*) FROM files")), 1);
    expect_text_store_consistent();
    EXPECT_FALSE(host_.write_locks->held(path));
}

TEST(AppendUnheld, SkipsHeldAndRepeatedChunkIds) {
    ml::VectorStore store(2);
    store.entries.push_back({5, 1, {1, 0}});
    // Id 5 is already held, 4 and 6 are new, and the second 4 repeats an id taken from the same
    // batch. Two are therefore added, behind the existing entry and in batch order: 5, 4, 6.
    const size_t added = must(
        append_unheld(store, {{4, 1, {0, 1}}, {5, 1, {0, 1}}, {6, 2, {0, 1}}, {4, 1, {1, 1}}}));
    EXPECT_EQ(added, 2u);
    std::vector<int64_t> ids;
    for (const ml::VectorEntry& e : store.entries) ids.push_back(e.chunk_id);
    EXPECT_EQ(ids, (std::vector<int64_t>{5, 4, 6}));
    EXPECT_EQ(store.entries[0].vector, (std::vector<float>{1, 0}));
    // A batch of another width is refused whole, the new ids too.
    EXPECT_FALSE(append_unheld(store, {{7, 3, {0, 1}}, {8, 3, {0, 0, 1}}}).ok());
    EXPECT_FALSE(append_unheld(store, {{9, 3, {0, 0, 1}}}).ok());
    EXPECT_EQ(store.entries.size(), 3u);
}

// Calls write_name_only_file with the fixture's stores. Size and time come from the caller, so a
// test can choose them freely and need not create the file.
class NameOnly : public testing::IndexFixture {
  protected:
    Status write_row(const std::string& path, uint64_t size, std::optional<TimePoint> modified,
                     const ImageReindexDeps* image = nullptr) {
        return write_name_only_file(path, size, modified, db_, text_store_, embedder_.get(), image,
                                    host_);
    }
};

TEST_F(NameOnly, WritesOnlyWhenSizeOrWholeSecondsChange) {
    const std::string path = at("disk/movie.MKV");
    // The quarter second leaves room to move within one second: 12:00:00.250 plus 500 ms is still
    // 12:00:00, while a full second more forces a rewrite.
    const TimePoint t0 = parse_rfc3339("2024-05-01T12:00:00.250Z").value();
    must(write_row(path, 1000, t0));
    const FileRecord first = *row(path);
    EXPECT_EQ(first.content_hash, name_only_hash(1000, t0));
    EXPECT_EQ(first.chunk_count, 1);
    EXPECT_EQ(first.extension, "MKV");
    EXPECT_EQ(parse_json(*first.metadata_json, "m").value(),
              parse_json(R"({"format":"mkv","type":"name_only"})", "m").value());
    const ChunkRecord chunk = chunks(first.id).at(0);
    EXPECT_EQ(chunk.text, "File: movie.MKV Location: " + (root_ / "disk").string());
    EXPECT_EQ(text_vectors(first.id), std::vector<int64_t>{chunk.id});

    struct Case {
        const char* name;
        uint64_t size;
        TimePoint modified;
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"same size and seconds", 1000, t0, false},
        {"change below one second", 1000, t0 + std::chrono::milliseconds(500), false},
        {"changed seconds", 1000, t0 + std::chrono::seconds(1), true},
        {"changed size", 1001, t0 + std::chrono::seconds(1), true},
    };
    // The cases run in order on one row, each against what the last one left. The changed-size
    // case therefore repeats the time of the case before it, so that only the size differs, 1001
    // against 1000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileRecord before = *row(path);
        must(write_row(path, c.size, c.modified));
        const FileRecord after = *row(path);
        if (!c.rewritten) {
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_NE(after.id, before.id);
        EXPECT_EQ(after.size_bytes, static_cast<int64_t>(c.size));
        EXPECT_TRUE(text_vectors(before.id).empty());
        EXPECT_EQ(text_vectors(after.id).size(), 1u);
    }
    expect_text_store_consistent();
}

TEST_F(NameOnly, ReplacesAContentRowAndHandlesOddTimes) {
    const std::string path = write("photo.jpg", "pixels");
    set_ocr("words");
    ImageReindexDeps deps = image_deps();
    must(reindex(path, embedder_.get(), &deps));
    const FileRecord content = *row(path);
    ASSERT_EQ(image_vectors(content.id), 1u);

    // A missing time counts as 0 seconds, so 6 bytes give the hash nameonly:6:0. The image
    // dependencies are passed because the old row's vector must leave the image store as well.
    must(write_row(path, 6, std::nullopt, &deps));
    const FileRecord named = *row(path);
    EXPECT_EQ(named.content_hash, "nameonly:6:0");
    EXPECT_EQ(chunks(named.id).size(), 1u);
    EXPECT_EQ(image_vectors(content.id) + image_vectors(named.id), 0u);
    EXPECT_TRUE(text_vectors(content.id).empty());

    must(write_row(path, 6, parse_rfc3339("1969-07-20T20:17:00Z").value()));
    EXPECT_EQ(*row(path), named);  // before 1970 counts as 0 seconds: unchanged

    // A bare name has no parent folder, so the text ends after the location label, and with no
    // embedder the row has a chunk but no vector.
    must(
        write_name_only_file("lonely", 3, std::nullopt, db_, text_store_, nullptr, nullptr, host_));
    const FileRecord lonely = *row("lonely");
    EXPECT_EQ(chunks(lonely.id).at(0).text, "File: lonely Location: ");
    EXPECT_TRUE(text_vectors(lonely.id).empty());
}

}  // namespace
}  // namespace vantorel::indexer
