// The prompt builders against golden prompts typed from the product's texts, the chunk-text
// cleaners and the rename-output parser on tables of cases.
#include <gtest/gtest.h>

#include "core/file_io.h"
#include "llm/prompts.h"

namespace vantorel::llm {
namespace {

const std::string kPromptsData = VANTOREL_TEST_DATA_DIR;

std::string golden(const std::string& name) {
    auto text = read_file_bounded(kPromptsData + "/prompts/" + name, 1 << 20);
    EXPECT_TRUE(text.ok()) << name;
    return text.ok() ? *text : std::string();
}

TEST(Prompts, BuildersEqualTheirGoldenPrompts) {
    EXPECT_EQ(hyde_prompt("tax return \"2023\" {draft}").text, golden("hyde.txt"));
    EXPECT_EQ(followups_prompt("When does my lease end?",
                               "In `lease.pdf`, the lease ends on 31 March 2027.")
                  .text,
              golden("followups.txt"));
    EXPECT_EQ(rename_prompt("scan_0001.PDF", "PDF",
                            "File: scan_0001.PDF\r\nOCR text:  arafed invoice from Acme Tools\n\n"
                            "  metadata: total due 120 EUR")
                  .text,
              golden("rename.txt"));
}

TEST(Prompts, QuestionPromptEqualsItsGoldens) {
    EXPECT_EQ(qa_prompt_with_history({}, "What is my IBAN?", {}, {}).text,
              golden("qa_no_excerpts.txt"));

    const std::vector<QaExcerpt> one = {{"a.pdf", 1, "Modified 2025-01-02. Signed by Ada Reyes."}};
    const std::vector<std::string> a = {"a.pdf"};
    EXPECT_EQ(qa_prompt_with_history({}, "Who signed it?", one, a).text,
              golden("qa_one_pinned.txt"));

    const std::vector<ChatMessage> history = {
        {Role::User, "What are these two?"},
        {Role::Assistant, "In `a.pdf`, a lease; `b.pdf` is its annex."}};
    const std::vector<QaExcerpt> two = {{"a.pdf", 1, "The lease ends on 31 March 2027."},
                                        {"b.pdf", 2, "Annex: parking space 14."}};
    const std::vector<std::string> ab = {"a.pdf", "b.pdf"};
    const ChatPrompt p = qa_prompt_with_history(history, "When does the lease end?", two, ab);
    EXPECT_EQ(p.text, golden("qa_two_pinned_history.txt"));
    // Only the template's own markers are control tokens: four messages, plus the opening.
    EXPECT_EQ(p.markers.size(), 4u * 2 + 1);
}

TEST(Prompts, ChunkTextCleaner) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"File: report.pdf\nOCR:   arafed man holding a sign\n\n  metadata: Author Jane",
         "Man holding a sign. Author Jane"},
        {"Summary:", ""},
        {"", ""},
        {"hello.\nworld", "Hello.. World"},
        {"line one\r\nline two\r", "Line one. Line two"},
        // Dropped label lines, whatever their case.
        {"IMAGE FILE: x.png\nfilename: y\nFILE:z\nkept", "Kept"},
        // Only the first label goes.
        {"Ocr Text: summary: inner", "Summary: inner"},
        {"AI Caption:\u00a0\u2003a  dog\tin \u3000snow", "A dog in snow"},
        // The filler words go with their punctuation; words merely containing them stay.
        {"\"Arafed\" man, araffes! (araf) arafat arafed-man", "Man, arafat arafed-man"},
        {"a ARAFFED. b", "A b"},
        // Full upper-casing of the first character, which may grow.
        {"\u00dfauna\n\u00e9t\u00e9", "SSauna. \u00c9t\u00e9"},
        // Lower-casing the Kelvin sign changes its length: not the "ocr:" label (nor any).
        {"\u212a ocr: x", "\u212a ocr: x"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_content_lines(c.in), c.out) << c.in;
}

TEST(Prompts, RenameCleanerCutsOnACharacterBoundary) {
    // 1499 ASCII bytes then "é" (bytes 1499-1500): byte 1500 is inside it.
    const std::string head(1499, 'x');
    const std::string long_text = "X" + head.substr(1) + "\u00e9" + std::string(99, 'y');
    ASSERT_EQ(long_text.size(), 1600u);
    EXPECT_EQ(clean_content_for_rename(long_text), "X" + head.substr(1) + "\u2026");

    const std::string exact = "A" + std::string(1499, 'b');
    EXPECT_EQ(clean_content_for_rename(exact), exact);
    EXPECT_EQ(clean_content_for_rename(exact + "c"), exact + "\u2026");
    EXPECT_EQ(clean_content_for_rename("summary: \n"), "");
}

TEST(Prompts, RenameParser) {
    struct Case {
        std::string output;
        std::string ext;
        std::string name;
        std::vector<std::string> names;
    };
    const std::string long_line(120, 'w');
    const std::vector<Case> cases = {
        {"1. Golden Retriever.JPG\n2) \"Park: Dog?\"\n3. img_4521\n4. Photo\n5. golden retriever\n"
         "6. Sunny Park\n7. Dog Portrait\n8. Grass\n9. Ninth Name",
         "jpg",
         "IMG_4521",
         {"Golden Retriever", "Park- Dog-", "Sunny Park", "Dog Portrait", "Grass"}},
        {"", "txt", "a", {}},
        {"2024 Q4 Plan\n4. 2024 Q4 Plan\n12\n7", "txt", "x", {"Q4 Plan", "2024 Q4 Plan"}},
        {"1:`Tax Return`\n2-'Budget'\n3\tMinutes..\n4 .hidden.",
         "txt",
         "x",
         {"Tax Return", "Budget", "Minutes", "hidden"}},
        // Control characters go; path characters become hyphens; non-ASCII stays.
        {"1. a\x01"
         "b\u0085c/d\\e|f<g>h*i\n2. Caf\u00e9 M\u00fcnchen",
         "txt",
         "x",
         {"abc-d-e-f-g-h-i", "Caf\u00e9 M\u00fcnchen"}},
        // The extension cut is measured on the lower-cased form, but only where lower-casing
        // keeps the bytes of that part: through the Kelvin sign it does not match.
        {"1. Holiday.MKV\n2. Trip.M\u212aV\n3. Clip.mkv.mkv",
         "mkv",
         "x",
         {"Holiday", "Trip.M\u212aV", "Clip.mkv"}},
        {"1. Notes.\u00c9T\u00c9", "\u00e9t\u00e9", "x", {"Notes"}},
        {"1. " + long_line, "txt", "x", {long_line.substr(0, 80)}},
        {"1. " + std::string(79, 'a') + " \u00e9\u00e9", "txt", "x", {std::string(79, 'a')}},
        {"1. ab\n2. abc\n3. ..ab..", "txt", "x", {"abc"}},
        {"1. ai description of a cat\n2. AI Description here\n3. AI-description\n4. OCR Text\n"
         "5. Personal Picture\n6. New File.txt",
         "txt",
         "x",
         {"ai description of a cat"}},
        {"1. \u00dcBER PLAN\n2. \u00fcber plan", "pdf", "x", {"\u00dcBER PLAN"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_rename_suggestions_filtered(c.output, c.ext, c.name), c.names) << c.output;
    }
}

}  // namespace
}  // namespace vantorel::llm
