// The PDF reader's reading order against pdftotext's (Poppler's own) on generated pages that a
// layout ordering glyphs by their position alone gets wrong: turned pages, runs that advance
// right to left, right-to-left script, vertical writing and two columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extract/location_marker.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"
#include "pdf_fixtures.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using namespace vantorel::extract::fixtures;
using vantorel::testing::read_file;
using vantorel::testing::TempDir;
using vantorel::testing::write_file;

const std::vector<std::string> kProse = {
    "Every spring the river rose above its banks and",
    "the farmers moved their animals to the hills,",
    "where the grass was thin but the ground stayed dry.",
    "The old miller kept a record of each flood,",
    "writing the height of the water on the wall",
    "beside the door in small careful letters.",
    "Some years the marks climbed almost to the roof;",
    "in others the water barely wet the lowest step.",
    "Nobody could say why one winter brought more",
    "snow than another, or why the thaw came early.",
    "The children liked the floods because school",
    "closed and boats appeared in the village square.",
    "Their parents worried about the seed stored",
    "in the barns and about the bridge, which swayed",
    "whenever the current pushed branches against it.",
    "When the water fell the whole valley smelled",
    "of mud, and the fields shone for a week",
    "before the sun turned them brown and hard again.",
};

// Whitespace-separated words, without page markers and without the direction marks pdftotext
// puts around right-to-left runs (U+202A to U+202E).
std::vector<std::string> words_of(std::string text) {
    for (const char* mark :
         {"\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE"}) {
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.erase(at, 3);
    }
    std::vector<std::string> words;
    size_t start = std::string::npos;
    for (size_t i = 0; i <= text.size();) {
        char32_t c = ' ';
        const size_t n = i < text.size() ? decode_utf8_at(text, i, c) : 1;
        if (is_white_space(c)) {
            if (start != std::string::npos) {
                std::string word = text.substr(start, i - start);
                if (word.find(kMarkerPrefix) == std::string::npos) words.push_back(word);
            }
            start = std::string::npos;
        } else if (start == std::string::npos) {
            start = i;
        }
        i += n;
    }
    return words;
}

// The share of words the two sequences have in common, in the same order: the longest common
// subsequence over the longer one's length.
double overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty() ? 1 : 0;
    std::vector<size_t> row(b.size() + 1, 0);
    for (const std::string& word : a) {
        size_t diagonal = 0;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = word == b[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
            diagonal = above;
        }
    }
    return static_cast<double>(row[b.size()]) / static_cast<double>(std::max(a.size(), b.size()));
}

std::vector<std::string> pdftotext_words(const std::filesystem::path& pdf) {
    const std::filesystem::path out = pdf.string() + ".txt";
    EXPECT_EQ(run_program({"pdftotext", "-enc", "UTF-8", pdf, out}), 0) << "poppler-utils";
    return words_of(read_file(out));
}

std::vector<std::string> our_words(const std::filesystem::path& pdf) {
    auto r = extract_with_metadata(pdf);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? words_of(r->text) : std::vector<std::string>{};
}

std::string joined(const std::vector<std::string>& words) {
    return join_strings(words, " ");
}

void expect_words_as_pdftotext(const std::filesystem::path& pdf, size_t at_least) {
    const std::vector<std::string> theirs = pdftotext_words(pdf);
    const std::vector<std::string> ours = our_words(pdf);
    EXPECT_GE(theirs.size(), at_least) << joined(theirs);
    EXPECT_GE(overlap(ours, theirs), 0.95)
        << "ours: " << joined(ours) << "\npdftotext: " << joined(theirs);
}

// The words of the runs as written, the yardstick for glued or split words.
std::vector<std::string> source_words(const std::vector<std::string>& lines) {
    std::vector<std::string> words;
    for (const std::string& line : lines) {
        std::vector<std::string> w = words_of(line);
        words.insert(words.end(), w.begin(), w.end());
    }
    return words;
}

// Code points in reverse: how producers commonly store right-to-left script (the glyphs in
// the order they stand on the page, left to right).
std::string reversed_code_points(const std::string& text) {
    std::vector<std::string> chars;
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        const size_t n = decode_utf8_at(text, i, c);
        chars.push_back(text.substr(i, n));
        i += n;
    }
    std::string out;
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
    return out;
}

TEST(PdfReadingOrder, TurnedPagesReadAsUpright) {
    TempDir dir;
    write_text_pdf(dir / "upright.pdf", {kProse}, 11);
    for (const char* turn : {"+90", "+180", "+270"}) {
        SCOPED_TRACE(turn);
        const auto turned = dir / (std::string("turned") + (turn + 1) + ".pdf");
        ASSERT_EQ(run_program({"qpdf", std::string("--rotate=") + turn + ":1", "--",
                               dir / "upright.pdf", turned}),
                  0);
        expect_words_as_pdftotext(turned, 140);
        EXPECT_EQ(our_words(turned), our_words(dir / "upright.pdf"));
    }
}

TEST(PdfReadingOrder, RunsAdvancingRightToLeft) {
    TempDir dir;
    // Text drawn upside down: each run advances leftwards across the page, the lines upwards.
    std::vector<TextRun> upside_down;
    for (size_t i = 0; i < kProse.size(); ++i)
        upside_down.push_back({kProse[i], 520, 770 - 18.0 * i, 180});
    write_runs_pdf(dir / "upside-down.pdf", {upside_down});
    expect_words_as_pdftotext(dir / "upside-down.pdf", 140);
    EXPECT_EQ(our_words(dir / "upside-down.pdf"), source_words(kProse));

    // Hebrew stored in the order its glyphs stand on the line, a number inside: the reading
    // order puts the Hebrew runs back right to left, the number left to right.
    const std::vector<std::string> hebrew = {
        "שלום עולם זה מבחן ראשון",       "הספר יצא לאור בשנת 2024", "אנחנו כותבים מימין לשמאל",
        "הילדים שיחקו בגן אחרי הצהריים", "המים בנהר עלו מעל הגדות",
    };
    std::vector<TextRun> visual;
    for (size_t i = 0; i < hebrew.size(); ++i) {
        std::string line = reversed_code_points(hebrew[i]);
        if (size_t at = line.find("4202"); at != std::string::npos) line.replace(at, 4, "2024");
        visual.push_back({line, 100, 100 + 24.0 * i});
    }
    write_runs_pdf(dir / "hebrew.pdf", {visual}, 16);
    EXPECT_EQ(our_words(dir / "hebrew.pdf"), source_words(hebrew));
    expect_words_as_pdftotext(dir / "hebrew.pdf", 24);
}

TEST(PdfReadingOrder, VerticalWritingReadsDownTheColumns) {
    TempDir dir;
    const std::vector<std::string> columns = {
        "吾輩は猫である名前はまだ無い",
        "どこで生れたかとんと見当がつかぬ",
        "何でも薄暗いじめじめした所で",
        "ニャーニャー泣いていた事だけは記憶している",
    };
    write_file(dir / "vertical.pdf", pdf_with_vertical_text(columns));
    // Without spaces each column is one word: the columns, right to left.
    EXPECT_EQ(our_words(dir / "vertical.pdf"), columns);
    expect_words_as_pdftotext(dir / "vertical.pdf", 4);
}

TEST(PdfReadingOrder, TwoColumnsReadOneAfterTheOther) {
    TempDir dir;
    std::vector<std::string> left, right;
    for (size_t i = 0; i < 3 * kProse.size(); ++i)
        (i % 2 == 0 ? left : right).push_back(kProse[i % kProse.size()]);
    // The right column's baselines sit a little higher, as in set papers whose columns were
    // laid out apart: an order by position alone alternates between the columns and glues the
    // last word of one to the first of the other.
    std::vector<TextRun> runs;
    for (size_t i = 0; i < left.size(); ++i) {
        runs.push_back({left[i], 40, 80 + 10.0 * i});
        runs.push_back({right[i], 320, 80 + 10.0 * i - 0.4});
    }
    write_runs_pdf(dir / "columns.pdf", {runs}, 8);
    expect_words_as_pdftotext(dir / "columns.pdf", 400);
    std::vector<std::string> want = source_words(left);
    const std::vector<std::string> second = source_words(right);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(our_words(dir / "columns.pdf"), want);
}

}  // namespace
}  // namespace vantorel::extract
