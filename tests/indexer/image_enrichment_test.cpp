/*
 * Checks how an image file becomes searchable text: which extensions count as images, how a
 * caption and OCR text are joined to the existing text, and when captions may be made during a
 * run. The folder-run form edits the caller's text and metadata in place and returns whether the
 * caption was put off, while the single-file form returns the text, caption, OCR text and vector
 * together. Fake models and a table of OCR answers stand behind both, and a line recorder catches
 * the messages. Their call counts grow across the calls in a test, so the checks compare against
 * earlier counts or count from the start.
 */
#include "indexer/image_enrichment.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

#include "fakes/fake_models.h"

namespace vantorel::indexer {
namespace {

namespace fs = std::filesystem;
using testing::FakeCaptioner;
using testing::FakeImageEmbedder;

TEST(ImageEnrichment, ImageExtensions) {
    for (const char* e : {"jpg", "jpeg", "png", "gif", "bmp", "webp", "tiff", "tif"})
        EXPECT_TRUE(is_image_extension(e)) << e;
    // Matching is exact: no case folding, no trimming and no leading dot. A caller has to strip
    // the dot first, as FolderRunForms does with substr(1).
    for (const char* e : {"JPG", "Png", "heic", "svg", "", "jpg ", ".jpg"})
        EXPECT_FALSE(is_image_extension(e)) << e;
}

// The caption goes before the text and the OCR text after it, joined by single spaces. With a
// caption and a blank text, "Image: <name>" stands in for the text and moves to the front, so "
// " gives "Image: x.png AI description: a cat".
TEST(ImageEnrichment, CombineImageText) {
    struct Case {
        std::optional<std::string> caption;
        const char* text;
        std::optional<std::string> ocr;
        const char* expected;
    };
    const Case cases[] = {
        {"a cat", "Image file: x.png", std::nullopt, "AI description: a cat Image file: x.png"},
        {"a cat", "Image file: x.png", "hello",
         "AI description: a cat Image file: x.png OCR text: hello"},
        {"a cat", "   ", std::nullopt, "Image: x.png AI description: a cat"},
        {"a cat", "", "hi", "Image: x.png AI description: a cat OCR text: hi"},
        {std::nullopt, "t", "hello", "t OCR text: hello"},
        {std::nullopt, "t", std::nullopt, "t"},
        // The text is kept untrimmed when it is not blank.
        {"a cat", " t ", std::nullopt, "AI description: a cat  t "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(combine_image_text("x.png", c.text, c.caption, c.ocr), c.expected);
}

// Inline captions need a usable GPU, more than 12'288 of ram and a profile other than exactly
// "lite". The bound is exclusive: 12'289 passes and 12'288 does not, even for "max". A missing,
// empty or differently cased profile does not block them.
TEST(ImageEnrichment, CaptionInlineRule) {
    struct Case {
        std::optional<std::string> profile;
        bool gpu;
        uint64_t ram;
        bool expected;
    };
    const Case cases[] = {
        {"balanced", true, 16'384, true}, {std::nullopt, true, 16'384, true},
        {"", true, 12'289, true},         {"Lite", true, 16'384, true},
        {"lite", true, 16'384, false},    {"max", false, 65'536, false},
        {"max", true, 12'288, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(caption_inline(c.profile, c.gpu, c.ram), c.expected)
            << c.profile.value_or("(none)") << " " << c.gpu << " " << c.ram;
    // The machine's probe finds no usable GPU on Linux, so inline captions are off here.
    EXPECT_FALSE(system_gpu_usable());
}

// Records the OCR calls and answers from a table by file name.
struct FakeOcr {
    // A name with no entry answers with a successful empty string, not with an error.
    std::map<std::string, Result<std::string>> answers;
    // Shared, so that calls made through any function from fn() land in the one list the test
    // reads.
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    ImageOcr fn() const {
        // The table is copied into the function, so later edits to answers reach only functions
        // made after them. Call fn() again after a change.
        return [answers = answers, calls = calls](const fs::path& p) -> Result<std::string> {
            calls->push_back(p.filename().string());
            auto it = answers.find(p.filename().string());
            return it == answers.end() ? Result<std::string>(std::string()) : it->second;
        };
    }
};

struct Lines {
    std::vector<std::string> lines;
    // The sink keeps a pointer to this object, which must stay in place for as long as the sink
    // can be called.
    DiagnosticSink sink() {
        return [this](std::string_view l) { lines.emplace_back(l); };
    }
    // Compares whole lines, so a message with any extra text does not match.
    bool has(std::string_view line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST(ImageEnrichment, FolderRunForms) {
    FakeCaptioner captioner;
    FakeOcr ocr;
    ocr.answers.emplace("words.png", std::string("STOP here"));
    ocr.answers.emplace("blank.png", std::string(" \n\t"));
    ocr.answers.emplace("broken.png", make_error("no engine"));
    struct Case {
        const char* name;
        // A caption is put off only when captions are on, the scope is broad and a captioner is
        // given; the first two rows differ in this last condition.
        bool name_only, inline_captions, broad, with_captioner;
        bool deferred;
        const char* text;      // after enrichment of "Image file: <name>"
        const char* metadata;  // keys set
        int captions;
    };
    const Case cases[] = {
        // Home scope: the caption is deferred, none is made; OCR still runs for a png.
        {"words.png", false, true, true, true, true, "Image file: words.png OCR text: STOP here",
         R"({"caption_pending":true,"has_ocr":true})", 0},
        // Without a captioner nothing is deferred.
        {"a.png", false, true, true, false, false, "Image file: a.png", "{}", 0},
        // Picked scope: caption under the permit; jpg is not OCR'd.
        {"cat.jpg", false, true, false, true, false,
         "AI description: A picture of cat Image file: cat.jpg",
         R"({"ai_caption":"A picture of cat"})", 1},
        // Captions off for the run.
        {"cat.jpg", false, false, false, true, false, "Image file: cat.jpg", "{}", 0},
        // OCR of white space only, and a failed OCR: the text stays.
        {"blank.png", false, false, false, false, false, "Image file: blank.png", "{}", 0},
        {"broken.png", false, false, false, false, false, "Image file: broken.png", "{}", 0},
        // Not an image for the run: upper case, and name-only files.
        {"WORDS.PNG", false, true, false, true, false, "Image file: WORDS.PNG", "{}", 0},
        {"words.png", true, true, false, true, false, "Image file: words.png", "{}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(c.name_only ? " name-only" : ""));
        // The captioner and the OCR list serve all the rows, so each row is judged by the growth
        // since this point.
        const int before = captioner.behaviour.calls;
        const size_t ocr_before = ocr.calls->size();
        Lines lines;
        // The extension loses its dot but keeps its case, so "WORDS.PNG" is passed as "PNG" and is
        // not taken for an image. Each name in the table needs an extension, since substr(1)
        // throws on an empty string.
        RunImageInput input{fs::path("/pics") / c.name,
                            c.name,
                            fs::path(c.name).extension().string().substr(1),
                            c.name_only,
                            c.inline_captions,
                            c.broad};
        std::string text = std::string("Image file: ") + c.name;
        Json metadata = Json::object();
        // A null captioner stands for a run without one. Text and metadata are changed through
        // references, which is why each row builds new ones.
        const bool deferred =
            enrich_in_run(input, {c.with_captioner ? &captioner : nullptr, ocr.fn(), lines.sink()},
                          text, metadata);
        EXPECT_EQ(deferred, c.deferred);
        EXPECT_EQ(text, c.text);
        // Comparing the whole dump also catches keys that should not have been set.
        EXPECT_EQ(dump_json(metadata), c.metadata);
        EXPECT_EQ(captioner.behaviour.calls - before, c.captions);
        // The text alone cannot show that OCR was skipped for "WORDS.PNG": it is not in the table,
        // so a call would answer empty and leave the text as it is. Only the call count tells.
        if (c.name_only || std::string(c.name) == "WORDS.PNG") {
            EXPECT_EQ(ocr.calls->size(), ocr_before);
        }
    }
    // The picked-scope cat.jpg row makes the table's single caption, and it ran with the permit
    // held.
    EXPECT_EQ(captioner.calls_under_permit.load(), 1);
}

// Runs the same file twice, first with both models answering and then with both failing, to pin
// the message for each outcome.
TEST(ImageEnrichment, FolderRunMessages) {
    FakeCaptioner captioner;
    FakeOcr ocr;
    ocr.answers.emplace("p.png", std::string("hello"));
    Lines lines;
    std::string text = "t";
    Json metadata = Json::object();
    enrich_in_run({"/x/p.png", "p.png", "png", false, true, false},
                  {&captioner, ocr.fn(), lines.sink()}, text, metadata);
    EXPECT_TRUE(lines.has("[Vantorel] Moondream caption for p.png: A picture of p"))
        << lines.lines[0];
    EXPECT_TRUE(lines.has("[Vantorel] OCR extracted 5 chars from p.png"));
    EXPECT_EQ(text, "AI description: A picture of p t OCR text: hello");

    captioner.behaviour.fail = true;
    // emplace does not replace an existing key, so without this clear the old "hello" answer would
    // stay and OCR would not fail.
    ocr.answers.clear();
    ocr.answers.emplace("p.png", make_error("engine missing"));
    Lines failed;
    text = "t";
    metadata = Json::object();
    enrich_in_run({"/x/p.png", "p.png", "png", false, true, false},
                  {&captioner, ocr.fn(), failed.sink()}, text, metadata);
    EXPECT_TRUE(
        failed.has("[Vantorel] Moondream caption failed for p.png: fake captioner failure"));
    EXPECT_TRUE(failed.has("[Vantorel] OCR failed for p.png: engine missing"));
    EXPECT_EQ(text, "t");
    // A failed caption is not marked as pending either; the metadata stays empty.
    EXPECT_EQ(dump_json(metadata), "{}");
}

TEST(ImageEnrichment, SingleFileForm) {
    TaskRuntime runtime;
    FakeCaptioner captioner;
    FakeImageEmbedder embedder;
    FakeOcr ocr;
    ocr.answers.emplace("p.png", std::string("hello"));
    Lines lines;
    Json metadata = Json::object();
    // The empty text makes the result start with "Image: p.png" instead of an "Image file:" text.
    ImageEnrichment e = enrich_image(runtime, "/x/p.png", "p.png", "", metadata,
                                     {&captioner, true, &embedder, ocr.fn(), lines.sink()});
    EXPECT_EQ(e.text, "Image: p.png AI description: A picture of p OCR text: hello");
    EXPECT_EQ(e.caption, "A picture of p");
    EXPECT_EQ(e.ocr_text, "hello");
    ASSERT_TRUE(e.vector.has_value());
    // Only the caption and the OCR text leave keys; the vector is handed back in the result alone.
    EXPECT_EQ(metadata.size(), 2u);
    EXPECT_EQ(metadata["ai_caption"], "A picture of p");
    EXPECT_EQ(metadata["has_ocr"], true);
    EXPECT_TRUE(lines.has("[Vantorel] CLIP embedded: p.png"));
    EXPECT_EQ(captioner.calls_under_permit.load(), 0);  // the caller takes the permit

    // Caption switch off, every model failing, an OCR task that throws: the text stays and
    // nothing is marked; each failure prints its line.
    captioner.behaviour.fail = true;
    embedder.behaviour.fail = true;
    // Throws instead of returning an error, to show that an exception in the OCR task ends as a
    // message and does not reach the caller.
    ImageOcr throwing = [](const fs::path&) -> Result<std::string> {
        throw std::runtime_error("boom");
    };
    Lines failed;
    metadata = Json::object();
    e = enrich_image(runtime, "/x/q.webp", "q.webp", "t", metadata,
                     {&captioner, false, &embedder, throwing, failed.sink()});
    EXPECT_EQ(e.text, "t");
    EXPECT_FALSE(e.caption || e.ocr_text || e.vector);
    EXPECT_EQ(dump_json(metadata), "{}");
    // The one call is from the first half of the test.
    EXPECT_EQ(captioner.behaviour.calls.load(), 1);  // not called with the switch off
    EXPECT_TRUE(failed.has("[Vantorel] CLIP failed for q.webp: fake image embedder failure"));
    ASSERT_FALSE(failed.lines.empty());
    // rfind from position 0 is a prefix test. The OCR line comes first, ahead of the CLIP line,
    // and the wording after the prefix is left open except that it carries the exception's text.
    EXPECT_EQ(failed.lines[0].rfind("[Vantorel] OCR task panicked for q.webp: ", 0), 0u)
        << failed.lines[0];
    EXPECT_NE(failed.lines[0].find("boom"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::indexer
