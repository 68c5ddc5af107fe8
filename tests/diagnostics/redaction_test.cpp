// Line redaction: the marked search text, paths of every form (with the look-ahead over
// spaces and the extension kept), web addresses left with their host, e-mail addresses,
// secret values, and the user's names as whole words.
#include "diagnostics/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging.h"

namespace vantorel::diagnostics {
namespace {

// Table rows go through redact_line with this one set of names, while the later tests call
// is_path_end, has_extension and RedactionNames::from directly. The second argument is a real-name
// field cut at its first comma: Quillon and Marbrey become names, but Room 4 comes after the comma
// and stays readable in the text. The set is shared, so a word added here applies to the whole
// table.
const RedactionNames kNames = RedactionNames::from("zorbafeld", "Quillon Marbrey,Room 4,,");

TEST(Redaction, LinesOfEveryKind) {
    struct Case {
        std::string line;
        std::string expected;
    };
    // Several rows sit in pairs that pin a limit. In "a b c d e.txt" the look-ahead crosses four
    // spaces to reach the extension; "a b c d f e.txt" needs five, so the path ends at its first
    // space. "//ab" is taken as a path but "//a" is not, and "C:" does not start a path when a
    // letter stands right before it. A kept extension is lowercased, and one with nine characters
    // or a hyphen is dropped.
    const std::vector<Case> cases = {
        // Search text.
        {"search q\u00abtax return 2023\u00bb took 12 ms",
         "search q\u00ab[redacted]\u00bb took 12 ms"},
        {"q\u00aba\u00bb then q\u00abb\u00bb end",
         "q\u00ab[redacted]\u00bb then q\u00ab[redacted]\u00bb end"},
        {"search q\u00abunfinished notes", "search q\u00ab[redacted]\u00bb"},
        // A "»" typed in a query is written escaped, so it cannot close the mark early.
        {"search q\u00ab" + log_user_text("tax \u00bb 2023 secrets") + "\u00bb mode=hybrid",
         "search q\u00ab[redacted]\u00bb mode=hybrid"},
        // Paths with spaces, extensions, trailing punctuation.
        {"opened /Users/ann/Documents/Annual Report.PDF, ok", "opened <folder>/<file.pdf>, ok"},
        {"/Users/ann/My Projects and other things", "<folder>/<file> Projects and other things"},
        {"/Users/ann/a b c d e.txt", "<folder>/<file.txt>"},
        {"/Users/ann/a b c d f e.txt", "<folder>/<file> b c d f e.txt"},
        {"C:\\Users\\bob\\notes.docx", "<folder>/<file.docx>"},
        {"at C:\\Users\\bob\\notes.docx", "at <folder>/<file.docx>"},
        {"XC:\\data", "XC:\\data"},
        {"file:///Users/ann/x.txt", "<folder>/<file.txt>"},
        {"saved /Users/ann/a.txt.", "saved <folder>/<file.txt>."},
        {"(/Users/ann/a.txt) done", "(<folder>/<file.txt>) done"},
        {"/Users/ann/.bashrc", "<folder>/<file>"},
        {"/Users/ann/x.abcdefghi", "<folder>/<file>"},
        {"/Users/ann/x.tar-gz", "<folder>/<file>"},
        {"//a", "//a"},
        {"//ab", "<folder>/<file>"},
        {"end /home/", "end <folder>/<file>"},
        // Web addresses keep their host.
        {"see https://example.com/docs/page.html now",
         "see https://example.com/docs/page.html now"},
        {"see https://example.com/Users/ann/x.txt", "see https://example.com<folder>/<file.txt>"},
        {"post http://127.0.0.1:8080/support/report", "post http://127.0.0.1:8080/support/report"},
        // Linux places.
        {"wrote /tmp/vt-1/report.csv", "wrote <folder>/<file.csv>"},
        {"config at ~/notes/plan.md", "config at <folder>/<file.md>"},
        {"mounted /run/media/ann/USB/photo.JPG ok", "mounted <folder>/<file.jpg> ok"},
        {"path=/mnt/backup/Tax Return 2023.pdf", "path=<folder>/<file.pdf>"},
        {"[\"/opt/x/y\",\"/srv/a\",\"/root/k.key\"]",
         "[\"<folder>/<file>\",\"<folder>/<file>\",\"<folder>/<file.key>\"]"},
        {"3/4 files, 10 / 20, a/b", "3/4 files, 10 / 20, a/b"},
        // E-mail, secrets, bearer tokens.
        {"reply to ann.smith+x@mail.example.org today", "reply to <email> today"},
        {"no address in a@b or @home", "no address in a@b or @home"},
        {"rejected: 400 {\"error\":\"x\",\"status_token\":\"s3cr3t-tok\"}",
         "rejected: 400 {\"error\":\"x\",\"status_token\":\"<token>\"}"},
        {"Authorization: Bearer abc.def-123", "Authorization: Bearer <token>"},
        {"api_key=abc123&key=zz&monkey=fine", "api_key=<token>&key=<token>&monkey=fine"},
        {"Password: hunter2 next", "Password: <token> next"},
        {"CLIENT_SECRET='a b'", "CLIENT_SECRET='<token>'"},
        // The target before ": " is no key.
        {"INFO app_lib::ml::tokenizer: loaded 12 files",
         "INFO app_lib::ml::tokenizer: loaded 12 files"},
        // Names as whole words, any case; placeholders are left alone.
        {"user zorbafeld signed in as QUILLON", "user <user> signed in as <user>"},
        {"zorbafeldish and marbreys stay", "zorbafeldish and marbreys stay"},
        {"Room 4 is not a name", "Room 4 is not a name"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed input line tells
    // which row failed.
    for (const Case& c : cases) EXPECT_EQ(redact_line(c.line, kNames), c.expected) << c.line;
}

TEST(Redaction, PathEndsAndExtensions) {
    // Closing brackets end a path, and so do wide and non-breaking spaces. The cast prints the
    // code point as a number, since C++20 deletes the output of char32_t to a char stream.
    for (char32_t c : {U' ', U'\t', U'"', U'\'', U')', U',', U';', U'<', U'>', U']', U'|', U'}',
                       U'\u00a0', U'\u3000', U'\u2028'})
        EXPECT_TRUE(is_path_end(c)) << static_cast<uint32_t>(c);
    // Opening brackets, colons and dots may stand inside a path, so they do not end it.
    for (char32_t c : {U'(', U'[', U'{', U':', U'.', U'/', U'a', U'\u00e9'})
        EXPECT_FALSE(is_path_end(c)) << static_cast<uint32_t>(c);
    // The trailing colon and dot are passed over first, which leaves PDF as the extension.
    EXPECT_TRUE(has_extension("/a/b.PDF:."));
    EXPECT_TRUE(has_extension("C:\\x\\y.12345678"));
    // Nine characters are one more than the longest extension accepted, which the eight digits
    // above just reach.
    EXPECT_FALSE(has_extension("/a/b.123456789"));
    // The dot belongs to the folder a.b; the last component, c, has none.
    EXPECT_FALSE(has_extension("/a.b/c"));
    // A dot that opens the file name marks a hidden file, not an extension.
    EXPECT_FALSE(has_extension("/a/.hidden"));
    EXPECT_FALSE(has_extension("/a/b."));
}

TEST(Redaction, NamesNeedThreeCharactersAndIgnoreTheRestOfTheRealNameField) {
    const RedactionNames names = RedactionNames::from("jo", "Al Bertrand,Office Nine");
    // "jo" and "Al" have only two characters, and "Office Nine" follows the comma, so one word is
    // left, stored in lower case.
    EXPECT_EQ(names.words, std::vector<std::string>{"bertrand"});
    EXPECT_EQ(redact_line("jo and al met bertrand at the office", names),
              "jo and al met <user> at the office");
}

}  // namespace
}  // namespace vantorel::diagnostics
