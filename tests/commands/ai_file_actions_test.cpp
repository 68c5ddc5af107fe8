// The two model commands on one indexed file, through the application's dispatcher over a
// whole shared state: the file-name suggestions on the reply engine (gates, the content the
// prompt sees, the current name, the parsed list, the summary model freed first) and the image
// captions on a fake captioner (gates, the stored caption, what is written back and what is
// kept).
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/file_summary.h"
#include "commands/command_harness.h"
#include "commands/file_name_rules.h"
#include "commands/summaries.h"
#include "db/db_test_support.h"
#include "db/metadata_key.h"
#include "fakes/fake_models.h"
#include "fakes/reply_engine.h"
#include "support/log_capture.h"

namespace vantorel {
namespace {

using testing::CommandHarness;
using testing::ReplyKind;
using testing::ReplyScript;

// Called as invalid(command, argument, detail). The reference only renames the harness function,
// so the expected texts follow its wording.
const auto& invalid = testing::invalid_arg_text;

// Compared in full behind "error: ", so a change to the command's message has to be made here as
// well.
constexpr const char* kNoSuggestions =
    "LLM returned no usable suggestions. Try again or rename manually.";

// Members are initialized in the order they are declared: script stands before h because the
// lambda given to h reads it through this. Each test gets a fresh fixture, so changed settings,
// modes and stored files do not reach the next test.
struct AiFileActions : ::testing::Test {
    std::shared_ptr<ReplyScript> script = std::make_shared<ReplyScript>();
    CommandHarness h{[this](HeadlessOptions& o) {
        o.llm_loader = testing::reply_loader(script);
        o.recommended_profile = [] { return PerformanceProfile::Balanced; };
    }};
    std::shared_ptr<testing::FakeCaptioner> captioner = std::make_shared<testing::FakeCaptioner>();

    AiFileActions() {
        EXPECT_TRUE(h.db().set_setting("performance_profile", "balanced").ok());
        // 16384 MB lies above the 12288 MB at which an index run still closes both commands, so
        // the results do not depend on the machine running the tests.
        h.state().total_ram_mb = [] { return uint64_t{16384}; };
        h.state().model_slots.set_image_captioner(captioner);
    }

    // Stores a file row with its chunks directly in the database and returns the id. The extension
    // is passed separately from the path, which lets a test store one that differs from the name,
    // as with "/pics/.jpg" and "".
    int64_t add(const std::string& path, const std::string& extension,
                const std::vector<std::string>& chunks = {"some text"},
                std::optional<std::string> metadata = std::nullopt) {
        FileRecord f;
        f.path = path;
        // For "/docs/plan.txt" the last slash is at 5, so the name starts at 6. Without a slash,
        // npos + 1 wraps to 0 and the whole path is the name.
        f.filename = path.substr(path.rfind('/') + 1);
        f.extension = extension;
        f.modified_at = "2025-05-01T10:00:00+00:00";
        f.indexed_at = f.modified_at;
        f.chunk_count = static_cast<int64_t>(chunks.size());
        f.metadata_json = std::move(metadata);
        std::vector<ChunkRecord> rows;
        for (size_t i = 0; i < chunks.size(); ++i) {
            ChunkRecord c;
            c.chunk_index = static_cast<int64_t>(i);
            c.text = chunks[i];
            c.created_at = f.modified_at;
            rows.push_back(std::move(c));
        }
        return testing::must(h.db().insert_file_with_chunks(f, rows));
    }
    // Gives the raw stored text, or nullopt when the file has none; the id must name a stored
    // file, or value() fails.
    std::optional<std::string> metadata(int64_t id) const {
        return testing::must(h.db().get_file_by_id(id)).value().metadata_json;
    }
    // Needs metadata that is present and parses; for a file that may have none, compare metadata()
    // with nullopt instead.
    Json metadata_json(int64_t id) const { return Json::parse(metadata(id).value()); }
    std::string rename(int64_t id) { return h.text("suggest_rename", {{"fileId", id}}); }
    std::string caption(int64_t id, bool force = false) {
        return h.text("caption_image", {{"fileId", id}, {"forceRegenerate", force}});
    }
    // The content part of the last rename prompt.
    std::string prompt_content() const {
        const auto prompts = script->prompts_of(ReplyKind::Rename);
        // A marker of its own keeps a prompt that was not sent apart from one whose content is
        // empty, which the "no chunks" case expects.
        if (prompts.empty()) return "(no prompt)";
        const std::string& p = prompts.back();
        // The marker is nine bytes long: eight for "Content:" and one for the newline. rfind takes
        // its last occurrence, and the text runs from there to the next end-of-message mark.
        const size_t start = p.rfind("Content:\n") + 9;
        return p.substr(start, p.find("<|im_end|>", start) - start);
    }
};

// Each case closes or opens one gate, runs both commands against it and then restores the state.
// An id of 42 in a refused case shows that the gate answered before the lookup, which would have
// said "file 42 not found".
TEST_F(AiFileActions, GatesRefuseInOrderForBothCommands) {
    const int64_t doc = add("/docs/plan.txt", "txt", {"A plan for the garden."});
    const int64_t cat = add("/pics/cat.jpg", "jpg");
    script->set_reply(ReplyKind::Rename, "Garden plan");
    AppState& s = h.state();
    struct Case {
        const char* what;
        std::function<void()> setup;
        int64_t rename_id;
        int64_t caption_id;
        std::string rename_result;
        std::string caption_result;
    };
    const std::string ok_rename = R"(["Garden plan"])";
    const std::string ok_caption = R"("A picture of cat")";
    const std::vector<Case> cases = {
        // The refusals come before the file lookup: the id names no file.
        {"performance", [&] { s.app_mode.exchange(AppMode::Performance); }, 42, 42,
         "error: mode_blocked:performance", "error: mode_blocked:performance"},
        {"gaming", [&] { s.app_mode.exchange(AppMode::Gaming); }, 42, 42,
         "error: mode_blocked:gaming", "error: mode_blocked:gaming"},
        {"rename off",
         [&] { testing::must(h.db().set_setting("feature_rename_enabled", "false")); }, 42, cat,
         "error: ai_disabled", ok_caption},
        {"low memory while indexing",
         [&] {
             // 12288 MB still counts as low memory and 12289 MB, in the next case, does not.
             // Together the two cases fix the limit as inclusive.
             s.total_ram_mb = [] { return uint64_t{12288}; };
             s.summary_activity->store(true);
         },
         42, 42, "error: indexing_in_progress", "error: indexing_in_progress"},
        {"more memory while indexing",
         [&] {
             s.total_ram_mb = [] { return uint64_t{12289}; };
             s.summary_activity->store(true);
         },
         doc, cat, ok_rename, ok_caption},
        {"low memory without an index run", [&] { s.total_ram_mb = [] { return uint64_t{8192}; }; },
         doc, cat, ok_rename, ok_caption},
        {"no such file", [] {}, 42, 42, "error: file 42 not found", "error: file 42 not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        // Cleared for each case, so a value other than zero after the two calls means that one of
        // them stamped it during this case.
        s.last_interactive_ms->store(0);
        EXPECT_EQ(rename(c.rename_id), c.rename_result);
        // Forced, because the first case that succeeds stores a caption for the cat; later cases
        // would otherwise be served that text without reaching the captioner.
        EXPECT_EQ(caption(c.caption_id, true), c.caption_result);
        // Only a caption request past its gates counts as interactive.
        EXPECT_EQ(s.last_interactive_ms->load() != 0,
                  !c.caption_result.starts_with("error: mode") &&
                      c.caption_result != "error: indexing_in_progress");
        // The cases share one state. Without these resets the performance mode of the first case
        // would refuse the calls of those after it.
        s.app_mode.exchange(AppMode::Active);
        s.total_ram_mb = [] { return uint64_t{16384}; };
        s.summary_activity->store(false);
        testing::must(h.db().delete_setting("feature_rename_enabled"));
    }

    EXPECT_EQ(h.text("suggest_rename", {{"fileId", "x"}}),
              invalid("suggest_rename", "fileId", "invalid type: string \"x\", expected i64"));
    EXPECT_EQ(h.text("caption_image", {{"fileId", cat}, {"forceRegenerate", "yes"}}),
              invalid("caption_image", "forceRegenerate",
                      "invalid type: string \"yes\", expected a boolean"));
    // Taken before the calls from the foreign window, as the cases above have already used the
    // captioner; only the difference matters.
    const int calls = captioner->behaviour.calls;
    for (const char* name : {"suggest_rename", "caption_image"}) {
        // Both commands get the same arguments, valid for the caption, so the refusal can be put
        // down to the window name.
        auto r = h.call(name, {{"fileId", cat}, {"forceRegenerate", true}}, "other");
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message(), std::string(name) + " not allowed on window other");
    }
    EXPECT_EQ(captioner->behaviour.calls, calls);
}

TEST_F(AiFileActions, CaptionModeRefusalReadsNothingFromTheDatabase) {
    const int64_t cat = add("/pics/cat.jpg", "jpg");
    // With the settings gone and the files table renamed, a read of either would end in a database
    // error instead of the mode text. The image has to be added before this.
    testing::must(h.db().run("DROP TABLE settings"));
    testing::must(h.db().run("ALTER TABLE files RENAME TO files_gone"));
    // Confirms that the lookup really fails now; otherwise the refusals below would prove nothing.
    ASSERT_FALSE(h.db().get_file_by_id(cat).ok());
    h.state().app_mode.exchange(AppMode::Performance);
    EXPECT_EQ(caption(cat), "error: mode_blocked:performance");
    h.state().app_mode.exchange(AppMode::Gaming);
    EXPECT_EQ(caption(cat), "error: mode_blocked:gaming");
    EXPECT_EQ(captioner->behaviour.calls, 0);
}

TEST_F(AiFileActions, TheExcerptHoldsOneOrTwoChunksCutAt1500Bytes) {
    // 1490 bytes of words; the cleaner drops the trailing spaces that make up the length.
    std::string words = "word";
    while (words.size() < 1489) words += " word";
    ASSERT_EQ(words.size(), 1489u);
    // What the prompt should show of the words: the same text with its first letter in upper case.
    const std::string cleaned = "W" + words.substr(1);
    // Fills up with spaces to an exact byte length. The length must be at least 1489, or the
    // unsigned subtraction wraps.
    const auto padded = [&](size_t bytes) {
        return words + std::string(bytes - words.size(), ' ');
    };
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::string content;
    };
    // The chunks are joined by a newline before the cut, and the cleaner turns that break into ".
    // ". At 1499 bytes the newline itself is byte 1500, so nothing of "Zeta" is left.
    const std::vector<Case> cases = {
        // 1498 + "\n" leaves one byte of the second chunk.
        {"1498 bytes and a second chunk", {padded(1498), "Zeta"}, cleaned + ". Z"},
        // "é" takes bytes 1499 and 1500: the cut falls before it, not inside.
        {"a character across byte 1500",
         {padded(1498),
          "\xC3\xA9"
          "clair"},
         cleaned},
        {"1499 bytes", {padded(1499), "Zeta"}, cleaned},
        {"no chunks", {}, ""},
    };
    script->set_reply(ReplyKind::Rename, "Word list");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter keeps the paths distinct; four cases give list0.txt to list3.txt, and the
        // last of these is the name checked after the loop.
        const int64_t id = add("/docs/list" + std::to_string(n++) + ".txt", "txt", c.chunks);
        EXPECT_EQ(rename(id), R"(["Word list"])");
        EXPECT_EQ(prompt_content(), c.content);
    }
    const auto prompts = script->prompts_of(ReplyKind::Rename);
    EXPECT_NE(prompts.back().find("Current name: list3.txt\nExtension: .txt\n"), std::string::npos);
}

TEST(RenameStem, TheStoredExtensionThenItsLowerCase) {
    struct Case {
        const char* name;
        const char* extension;
        const char* stem;
    };
    // The stored extension is tried as it stands and then in lower case, while the name's own case
    // is kept. So "PDF" strips "Report.pdf", but "pdf" leaves "Report.PDF" whole. One extension
    // goes at most: "archive.tar.gz" keeps ".tar".
    const Case cases[] = {
        {"notes.txt", "txt", "notes"},   {"archive.tar.gz", "gz", "archive.tar"},
        {"Report.pdf", "PDF", "Report"}, {"Report.PDF", "pdf", "Report.PDF"},
        {"README", "", "README"},
    };
    for (const Case& c : cases) EXPECT_EQ(name_stem(c.name, c.extension), c.stem) << c.name;
}

TEST_F(AiFileActions, SuggestionsAreTheParsedListOrTheMessage) {
    const int64_t notes = add("/docs/notes.txt", "txt", {"Minutes of the board meeting."});
    struct Case {
        const char* reply;
        std::string result;
    };
    // List numbers and the file's own extension are removed before the comparison, which ignores
    // case: "Notes.txt" becomes "Notes" and falls out as the current stem. A longer reply is cut
    // to its first five names, and a list left empty becomes the error.
    const std::vector<Case> cases = {
        // The current stem is no suggestion; nor are names under three characters.
        {"notes\nNotes.txt\nab\n\"\"\n", "error: " + std::string(kNoSuggestions)},
        {"", "error: " + std::string(kNoSuggestions)},
        {"1. Board minutes\n2. notes\n3. Meeting notes.txt",
         R"(["Board minutes","Meeting notes"])"},
        {"First one\nSecond one\nThird one\nFourth one\nFifth one\nSixth one\nSeventh one",
         R"(["First one","Second one","Third one","Fourth one","Fifth one"])"},
    };
    for (const Case& c : cases) {
        script->set_reply(ReplyKind::Rename, c.reply);
        EXPECT_EQ(rename(notes), c.result) << c.reply;
    }
}

TEST_F(AiFileActions, ARenameCancelsTheRunningSummaryAndUnloadsItsModel) {
    const int64_t notes = add("/docs/notes.txt", "txt", {"Minutes of the board meeting."});
    script->set_reply(ReplyKind::Summary, "Minutes of a board meeting held in spring.");
    script->set_reply(ReplyKind::Rename, "Board minutes");
    script->hold(ReplyKind::Summary, 1);
    chat::SummaryWork work = testing::must(summary_work_of(h.state(), h.app()));
    auto summary = std::async(std::launch::async, [work, notes] {
        return chat::summarize_file_internal(work, nullptr, notes, true);
    });
    // The rename may start only once the summary is held inside its generation; earlier there
    // might be no running summary to cancel.
    ASSERT_TRUE(script->wait_held());
    ASSERT_TRUE(h.state().summary_llm->is_loaded());

    // Answered while the summary is still held, which shows that the rename does not wait for the
    // cancelled generation to end.
    EXPECT_EQ(rename(notes), R"(["Board minutes"])");
    script->release();
    Result<std::string> ended = summary.get();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().message(), "cancelled");
    // Polled, since the unload happens in the background after the summary has returned.
    EXPECT_TRUE(testing::eventually([&] { return !h.state().summary_llm->is_loaded(); }));
    EXPECT_TRUE(h.state().chat_llm->is_loaded());
}

TEST_F(AiFileActions, CaptionsOnlyImagesAndServesTheStoredOne) {
    const int64_t pdf = add("/docs/cat.pdf", "pdf");
    const int64_t upper = add("/pics/Cat.JPG", "JPG");
    const int64_t dotted = add("/pics/.jpg", "");
    // A stored caption is served as it is, outer spaces included, and the captioner is not called.
    // One made only of spaces, as in the next file, counts as absent.
    const int64_t spaced = add("/pics/dog.png", "png", {}, R"({"ai_caption":"  A dog.  "})");
    const int64_t blank = add("/pics/owl.png", "png", {}, R"({"ai_caption":"   ","k":1})");

    // Forced, so the null comes from the kind of file and not from a lookup of a stored caption.
    EXPECT_EQ(caption(pdf, true), "null");
    EXPECT_EQ(caption(dotted, true), "null");
    EXPECT_EQ(captioner->behaviour.calls, 0);
    EXPECT_EQ(caption(upper), R"("A picture of Cat")");
    EXPECT_EQ(metadata(upper), R"({"ai_caption":"A picture of Cat"})");

    EXPECT_EQ(caption(spaced), R"("  A dog.  ")");
    EXPECT_EQ(captioner->behaviour.calls, 1);
    EXPECT_EQ(caption(blank), R"("A picture of owl")");
    EXPECT_EQ(metadata_json(blank), Json::parse(R"({"ai_caption":"A picture of owl","k":1})"));
    // The second request is served from the metadata written by the first, so the count below
    // stays at 2.
    EXPECT_EQ(caption(blank), R"("A picture of owl")");
    EXPECT_EQ(captioner->behaviour.calls, 2);
}

TEST_F(AiFileActions, ForcedCaptionsReplaceOnlyTheirKey) {
    struct Case {
        std::optional<std::string> metadata;
        Json after;
    };
    const Json only = {{"ai_caption", "A picture of img"}};
    // An object keeps its other keys. Metadata that is absent, does not parse, or parses to an
    // array or a string is replaced by a new object holding the caption alone.
    const std::vector<Case> cases = {
        {R"({"ai_caption":"old","summary":"A cat.","ocr_words":[{"t":"x"}]})",
         {{"ai_caption", "A picture of img"},
          {"summary", "A cat."},
          {"ocr_words", {{{"t", "x"}}}}}},
        {std::nullopt, only},
        {"{broken", only},
        {"[1,2]", only},
        {"\"text\"", only},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metadata.value_or("(none)"));
        // The number goes into the directory, not the name: paths stay distinct while the fake
        // captioner, which builds its text from the file name, gives the same caption each time.
        const int64_t id =
            add("/pics/" + std::to_string(n++) + "/img.webp", "webp", {}, c.metadata);
        EXPECT_EQ(caption(id, true), R"("A picture of img")");
        EXPECT_EQ(metadata_json(id), c.after);
    }
}

TEST_F(AiFileActions, CaptionFailuresGiveNull) {
    testing::LogCapture log;
    // The hex escape ends at "n" because that is no hex digit; a letter from a to f in its place
    // would become part of the escape.
    const int64_t bad = add("/pics/bad\x01name.png", "png");
    captioner->behaviour.fail = true;
    EXPECT_EQ(caption(bad), "null");
    EXPECT_EQ(metadata(bad), std::nullopt);
    // The path's control character is escaped, and the log writer escapes that backslash.
    EXPECT_EQ(log.count("on-demand caption failed for /pics/bad\\\\x01name.png: fake "
                        "captioner failure"),
              1u)
        << ::testing::PrintToString(log.lines());

    // A missing captioner also gives null. The fixture still owns the fake one, whose count of 1
    // shows that it was not called again.
    h.state().model_slots.set_image_captioner(nullptr);
    EXPECT_EQ(caption(bad), "null");
    EXPECT_EQ(captioner->behaviour.calls, 1);

    // The stamp comes before the lookup.
    h.state().last_interactive_ms->store(0);
    // No captioner is set here, yet the answer is the lookup error and not null, so the file is
    // looked up before the captioner matters.
    EXPECT_EQ(caption(42), "error: file 42 not found");
    EXPECT_NE(h.state().last_interactive_ms->load(), 0u);
}

// Stands for a caption that takes seconds: holds inside caption() until the test lets it go.
class HeldCaptioner final : public indexer::ImageCaptioner {
  public:
    // Announces its entry and then sleeps until released_ is set. The flag is tested under the
    // mutex, so a release that comes before the wait is not lost.
    Result<std::string> caption(const std::filesystem::path&) const override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return std::string("A held picture");
    }
    // Gives up after 20 seconds and returns false, so a caption that does not start fails the test
    // instead of hanging it.
    bool wait_entered() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; });
    }
    void release() const {
        std::lock_guard lock(mutex_);
        released_ = true;
        // Both waits share one condition variable, each with its own flag, so all waiters are
        // woken and recheck.
        changed_.notify_all();
    }

  private:
    // The state is mutable because the overridden caption() is const and still has to lock and set
    // flags.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool entered_ = false;   // guarded by mutex_
    mutable bool released_ = false;  // guarded by mutex_
};

TEST_F(AiFileActions, ASummaryStoredDuringTheCaptionIsKept) {
    const int64_t id = add("/pics/cat.png", "png", {}, R"({"width":3})");
    auto held = std::make_shared<HeldCaptioner>();
    h.state().model_slots.set_image_captioner(held);
    auto run = std::async(std::launch::async, [&] { return caption(id); });
    ASSERT_TRUE(held->wait_entered());
    // Written while the caption is in progress. The caption must be merged into the metadata as it
    // stands when it is stored; writing back a copy read before the captioner ran would lose this
    // summary.
    testing::must(set_file_metadata_string(h.db(), id, "summary", "A cat on a mat."));
    held->release();
    EXPECT_EQ(run.get(), R"("A held picture")");
    EXPECT_EQ(
        metadata_json(id),
        Json::parse(R"({"width":3,"summary":"A cat on a mat.","ai_caption":"A held picture"})"));
}

}  // namespace
}  // namespace vantorel
