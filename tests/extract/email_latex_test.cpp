/*
 * Feeds small mail and LaTeX sources through the public extraction call and compares the resulting
 * text byte by byte. Each case writes its bytes to a temporary file whose extension picks the
 * reader. The mail tests fix which headers count, where the body starts and how bad bytes are
 * decoded; the LaTeX test fixes which commands get a numbered section marker.
 */
#include <gtest/gtest.h>

#include "extract/location_marker.h"
#include "extract/text_extractor.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using testing::TempDir;
using testing::write_file;

// The result is returned unchecked, so each test must assert ok() before it reads text or
// metadata.
Result<ExtractedContent> extract_bytes(const TempDir& dir, const std::string& name,
                                       const std::string& bytes) {
    write_file(dir / name, bytes);
    return extract_with_metadata(dir / name);
}

// A repeated header takes its last value, as the two dates show. The lower-case subject would
// therefore win if names were matched without regard to case. Cc and Content-Type leave no trace.
TEST(Email, HeadersAndRawBody) {
    TempDir dir;
    auto r = extract_bytes(dir, "m.eml",
                           "From: Ann <ann@example.org>\r\n"
                           "To: Bob <bob@example.org>\r\n"
                           "Subject: First\r\n"
                           "subject: ignored lower case\r\n"
                           "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
                           "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\n"
                           "Cc: carol@example.org\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "\r\n"
                           "Hello =C3=A9\r\n"
                           "\r\n"
                           "Bye\r\n");
    ASSERT_TRUE(r.ok());
    // The body stays undecoded, so =C3=A9 survives as written. Line ends become \n and the final
    // one is dropped.
    EXPECT_EQ(r->text,
              "Subject: First\nFrom: Ann <ann@example.org>\nTo: Bob <bob@example.org>\n"
              "Date: Tue, 2 Jan 2024 10:00:00 +0000\n\nHello =C3=A9\n\nBye");
    EXPECT_EQ(dump_json(*r->metadata),
              R"({"date":"Tue, 2 Jan 2024 10:00:00 +0000","from":"Ann <ann@example.org>",)"
              R"("subject":"First","to":"Bob <bob@example.org>","type":"email"})");
}

TEST(Email, EdgeCases) {
    TempDir dir;
    // A first empty line: no headers, everything else is the body.
    auto a = extract_bytes(dir, "a.eml", "\nSubject: not a header\nbody");
    ASSERT_TRUE(a.ok());
    // The four labels are written even without values, and an empty line still parts them from the
    // body.
    EXPECT_EQ(a->text, "Subject: \nFrom: \nTo: \nDate: \n\nSubject: not a header\nbody");

    // No space after the colon: ignored. No empty line: empty body.
    auto b = extract_bytes(dir, "b.eml", "Subject:tight\nFrom: x");
    ASSERT_TRUE(b.ok());
    // The last header counts although no line end follows it.
    EXPECT_EQ(b->text, "Subject: \nFrom: x\nTo: \nDate: \n\n");
}

TEST(Email, InvalidUtf8IsDecodedLeniently) {
    TempDir dir;
    // Windows-1252 mail: read in its code page rather than failed.
    auto legacy = extract_bytes(dir, "w.eml",
                                "Subject: R\xE9union\n\nNous nous r\xE9unissons \xE0 "
                                "l'h\xF4tel apr\xE8s le d\xEEner de la soci\xE9t\xE9.\n");
    ASSERT_TRUE(legacy.ok());
    // Byte E9 is é in Windows-1252 and comes out as the UTF-8 pair C3 A9.
    EXPECT_EQ(json_string(*legacy->metadata, "subject"), "R\xC3\xA9union");
    // UTF-8 mail with one stray byte: the byte becomes U+FFFD.
    auto damaged = extract_bytes(dir, "d.eml", "Subject: caf\xC3\xA9\n\nbad \xFF byte\n");
    ASSERT_TRUE(damaged.ok());
    // The valid é in the subject must survive: one bad byte may not switch the whole mail to
    // another code page. EF BF BD is U+FFFD in UTF-8.
    EXPECT_EQ(damaged->text, "Subject: caf\xC3\xA9\nFrom: \nTo: \nDate: \n\nbad \xEF\xBF\xBD byte");
    // An unreadable file still fails.
    EXPECT_FALSE(extract_with_metadata(dir / "missing.eml").ok());
}

// Only \section and \part directly followed by a brace are numbered here, from one shared count.
// The starred, spaced and deeper forms pass through unmarked.
TEST(Latex, SectionMarkers) {
    TempDir dir;
    const std::string s1 = location_marker(marker_kind::kSection, 1);
    const std::string s2 = location_marker(marker_kind::kSection, 2);
    auto r = extract_bytes(dir, "t.tex",
                           "\\documentclass{article}\r\n"
                           "  \\section{Intro}\n"
                           "\\section*{Starred}\n"
                           "\\chapter {Spaced}\n"
                           "\\subsubsection{Deep}\n"
                           "\\part{Two}\n"
                           "text");
    ASSERT_TRUE(r.ok());
    // A marker goes before the line with a space on each side, and the line keeps its indentation.
    // Two spaces of indent therefore show as three after s1.
    EXPECT_EQ(r->text, "\\documentclass{article}\n " + s1 + "   \\section{Intro}\n" +
                           "\\section*{Starred}\n\\chapter {Spaced}\n\\subsubsection{Deep}\n " +
                           s2 + " \\part{Two}\ntext\n");
    EXPECT_EQ(dump_json(*r->metadata), R"({"section_count":2,"type":"latex"})");

    auto none = extract_bytes(dir, "n.latex", "a\nb");
    ASSERT_TRUE(none.ok());
    // Every line is ended with \n, including a last one that had none.
    EXPECT_EQ(none->text, "a\nb\n");
    // A count of zero is reported, not left out.
    EXPECT_EQ(dump_json(*none->metadata), R"({"section_count":0,"type":"latex"})");
    EXPECT_FALSE(extract_with_metadata(dir / "missing.tex").ok());
}

}  // namespace
}  // namespace vantorel::extract
