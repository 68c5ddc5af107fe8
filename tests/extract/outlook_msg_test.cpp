/*
 * Composes Outlook messages property by property, runs extract_msg on the resulting compound files
 * and compares the rendered mail. The text is a fixed header block of subject, sender, recipients
 * and date, with further lines for copies and attachments when there are some, then a blank line
 * and the body. Most tests go through the MsgFiles fixture, sender forms are driven by a table,
 * and the date conversion is tested directly. Several cases exist to settle which of two competing
 * properties wins.
 */
#include "extract/outlook_msg.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "extract/cfb_writer.h"
#include "extract/legacy.h"
#include "extract/legacy_fixtures.h"
#include "support/temp_dir.h"

namespace vantorel::extract::ole2 {
namespace {

using namespace testing::msg;
using testing::CfbWriter;
using testing::le32;
using testing::le64;
using testing::utf16le;

class MsgFiles : public ::testing::Test {
  protected:
    // Tests that extract more than one message pass different names, because the files share one
    // directory.
    ExtractedContent extract(Msg& m, const std::string& name = "mail.msg") {
        return extract_bytes(m.build(), name);
    }
    // The check is not fatal, since a function that returns a value can't use ASSERT. On failure
    // the caller goes on with empty content, so tests that dereference metadata need the
    // extraction to have succeeded.
    ExtractedContent extract_bytes(const std::string& bytes, const std::string& name = "mail.msg") {
        auto p = dir_ / name;
        testing::write_file(p, bytes);
        auto r = extract_msg(p, {});
        EXPECT_TRUE(r.ok()) << r.error().message();
        return r.ok() ? std::move(r).value() : ExtractedContent{};
    }
    testing::TempDir dir_;
};

TEST_F(MsgFiles, HeadersRecipientsAttachmentsAndBody) {
    Msg m;
    // A submit time of 0 means that none was set, so the date falls back to the delivery time.
    m.fixed(kCodePage, 1252).fixed(kSubmit, 0).fixed(kDelivery, kJuly2003);
    // The narrow body holds single bytes, and code page 1252 turns E9 into é. The sender's address
    // comes from 0x5D01 because the value in 0x0C1F is a directory name. The display list in
    // 0x0E04 gives way to the recipient entries.
    m.text("", 0x0037, "Quarterly caf\xC3\xA9")
        .narrow("", 0x1000, "Hello \xE9t\xE9\r\nSecond line\r\n\r\n")
        .text("", 0x0C1A, "Ann Example")
        .text("", 0x5D01, "ann@example.com")
        .text("", 0x0C1F, "/O=ORG/CN=ANN")
        .text("", 0x0E04, "display to, not used");
    // The second argument is the recipient type: 1 is To, 2 is Cc and 3 is Bcc. Eve's address is a
    // directory name, so she is shown by name alone.
    m.recipient(0, 1, "Bob", 0x39FE, "bob@example.com")
        .recipient(1, 2, "Cy", 0x3003, "cy@example.com")
        .recipient(2, 3, "Dee")
        .recipient(3, std::nullopt, "Eve", 0x3003, "/O=ORG/CN=EVE")  // no type: To
        .recipient(4, 1, "");                                        // nothing to show
    // The long name is preferred to the short one, which serves as the fallback. Entries with
    // neither, or with a blank name, are left out of the list and of attachment_count, which is
    // why four attachments give 2.
    m.attachment(0, "report final.pdf", "REPORT~1.PDF")
        .attachment(1, std::nullopt, "a.txt")
        .attachment(2, std::nullopt, std::nullopt)
        .attachment(3, "   ", std::nullopt);
    auto c = extract(m);
    EXPECT_EQ(c.text,
              "Subject: Quarterly caf\xC3\xA9\n"
              "From: Ann Example <ann@example.com>\n"
              "To: Bob <bob@example.com>, Eve\n"
              "Date: Tue, 1 Jul 2003 10:52:37 +0000\n"
              "Cc: Cy <cy@example.com>\n"
              "Bcc: Dee\n"
              "Attachments: report final.pdf, a.txt\n"
              "\n"
              "Hello \xC3\xA9t\xC3\xA9\nSecond line");
    ASSERT_TRUE(c.metadata);
    EXPECT_EQ(c.metadata->dump(),
              "{\"attachment_count\":2,\"date\":\"Tue, 1 Jul 2003 10:52:37 +0000\","
              "\"extractor_version\":6,\"from\":\"Ann Example <ann@example.com>\","
              "\"subject\":\"Quarterly caf\xC3\xA9\",\"to\":\"Bob <bob@example.com>, Eve\","
              "\"type\":\"msg\"}");
}

TEST_F(MsgFiles, CodePagesOfEightBitText) {
    // Split into two literals because "e" is a hexadecimal digit and would otherwise become part
    // of the \x9F escape.
    const std::string utf8 =
        "Gr\xC3\xBC\xC3\x9F"
        "e";
    Msg internet;
    internet.fixed(kInternetCodePage, 65001).narrow("", 0x1000, utf8);
    EXPECT_EQ(extract(internet, "a.msg").text, "Subject: \nFrom: \nTo: \nDate: \n\n" + utf8);
    // With both code pages present the message's own wins, even where the result is garbled: the
    // UTF-8 bytes C3 BC are read as two characters of page 1252, Ã and ¼.
    Msg message_wins;
    message_wins.fixed(kInternetCodePage, 65001).fixed(kCodePage, 1252).narrow("", 0x1000, utf8);
    EXPECT_EQ(extract(message_wins, "b.msg").text,
              "Subject: \nFrom: \nTo: \nDate: \n\nGr\xC3\x83\xC2\xBC\xC3\x83\xC5\xB8"
              "e");
    Msg no_properties;
    no_properties.root_properties = false;
    // The explicit lengths keep the NUL bytes in the strings. The reader drops them at the end as
    // well as in the middle, so "x\0y" becomes "xy". Without a property stream, byte E9 is still
    // read as é.
    no_properties.narrow("", 0x0037, std::string("Caf\xE9\0", 5))
        .text("", 0x1000, std::string("x\0y", 3));
    EXPECT_EQ(extract(no_properties, "c.msg").text,
              "Subject: Caf\xC3\xA9\nFrom: \nTo: \nDate: \n\nxy");
}

// One row of the sender table: the text properties to set, and the "from" value they must produce.
// The name becomes part of the test's name, so it may contain only letters and digits and must be
// unique.
struct SenderCase {
    const char* name;
    std::vector<std::pair<uint16_t, std::string>> props;
    std::string from;
};

class MsgSenders : public ::testing::TestWithParam<SenderCase> {};

TEST_P(MsgSenders, DisplayForm) {
    testing::TempDir dir;
    Msg m;
    for (const auto& [id, value] : GetParam().props) m.text("", id, value);
    testing::write_file(dir / "s.msg", m.build());
    auto r = extract_msg(dir / "s.msg", {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r->metadata)["from"], GetParam().from);
}

// An address is shown only if it contains an at sign; otherwise the representing sender's is
// tried. Values are trimmed before they are compared, so a name equal to its address is shown once
// and not as "a <a>".
const SenderCase kSenderCases[] = {
    {"DirectoryNameIsNotShown", {{0x0C1A, "Ann"}, {0x0C1F, "/O=ORG/OU=X/CN=ANN"}}, "Ann"},
    {"RepresentingAddressWithAtSign",
     {{0x0C1A, "Ann"}, {0x0C1F, "/O=ORG/CN=ANN"}, {0x0065, "ann@example.com"}},
     "Ann <ann@example.com>"},
    {"NameEqualToAddress",
     {{0x0C1A, "ann@example.com"}, {0x5D01, " ann@example.com "}},
     "ann@example.com"},
    {"RepresentingNameAndSmtp",
     {{0x0042, " Boss "}, {0x5D02, "boss@example.com"}},
     "Boss <boss@example.com>"},
    {"SmtpWinsOverAddress",
     {{0x5D01, "a@example.com"}, {0x0C1F, "b@example.com"}},
     "a@example.com"},
    {"Nobody", {}, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, MsgSenders, ::testing::ValuesIn(kSenderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The display lists are copied as they stand, so the semicolon stays, whereas names from recipient
// entries are joined with commas.
TEST_F(MsgFiles, WithoutRecipientStoragesTheDisplayListsAreUsed) {
    Msg m;
    m.text("", 0x0E04, "Bob; Cy").text("", 0x0E03, "Dee");
    EXPECT_EQ(extract(m).text, "Subject: \nFrom: \nTo: Bob; Cy\nDate: \nCc: Dee\n\n");
}

// A missing property stream alone does not disqualify a message: a single text property is enough
// for a normal result. A placeholder follows when there are no properties at all, or when the
// bytes are not a compound file. Unlike .doc and .ppt, a ZIP signature under .msg is not handed to
// another reader.
TEST_F(MsgFiles, PropertiesOrNotAtAll) {
    Msg empty;
    empty.root_properties = false;
    empty.w.stream("/unrelated", "x");
    auto none = extract(empty);
    EXPECT_EQ(none.metadata->value("reason", ""), "no MAPI properties");
    EXPECT_EQ(none.text, "File: mail.msg Location: " + dir_.path().string());

    Msg subject_only;
    subject_only.root_properties = false;
    subject_only.text("", 0x0037, "Only this");
    EXPECT_EQ(extract(subject_only, "b.msg").text, "Subject: Only this\nFrom: \nTo: \nDate: \n\n");

    auto zip = extract_bytes(std::string("PK\x03\x04", 4) + std::string(100, '\0'), "z.msg");
    EXPECT_EQ(zip.metadata->value("reason", ""), "not a compound file");
    EXPECT_EQ((*zip.metadata)["format"], "msg");
}

// A lone carriage return counts as a line end, and empty lines are removed at the start of the
// body as well as at its end.
TEST_F(MsgFiles, BodyLineEnds) {
    Msg m;
    m.text("", 0x1000, "\r\nfirst\rsecond\r\nthird\r\n\r\n");
    EXPECT_EQ(extract(m).text, "Subject: \nFrom: \nTo: \nDate: \n\nfirst\nsecond\nthird");
}

TEST_F(MsgFiles, AtMost512AttachmentStoragesInNameOrder) {
    Msg m;
    // Added in descending order, so the ascending result shows that the reader sorts by storage
    // name before it applies the limit. Of the 600 storages, f0 to f511 remain.
    for (int i = 599; i >= 0; --i) m.attachment(i, "f" + std::to_string(i), std::nullopt);
    auto c = extract(m);
    EXPECT_EQ((*c.metadata)["attachment_count"], 512);
    EXPECT_NE(c.text.find("f0, f1, f2,"), std::string::npos);
    EXPECT_NE(c.text.find(", f511\n"), std::string::npos);
    EXPECT_EQ(c.text.find("f512"), std::string::npos);
}

// The input counts 100-nanosecond ticks from 1601, so 10,000,000 ticks make a second. Adding
// 9,999,999 stays within the same second, since fractions are cut off and not rounded. Zero means
// no date, while 1 is already a valid one. The last accepted second belongs to the year 9999, and
// one second more gives no result.
TEST(MsgDates, FiletimeToRfc2822) {
    EXPECT_EQ(filetime_to_rfc2822(kJuly2003), "Tue, 1 Jul 2003 10:52:37 +0000");
    EXPECT_EQ(filetime_to_rfc2822(kJuly2003 + 9999999), "Tue, 1 Jul 2003 10:52:37 +0000");
    EXPECT_EQ(filetime_to_rfc2822(1), "Mon, 1 Jan 1601 00:00:00 +0000");
    EXPECT_EQ(filetime_to_rfc2822(116444736000000000), "Thu, 1 Jan 1970 00:00:00 +0000");
    EXPECT_EQ(filetime_to_rfc2822(2650467743990000000), "Fri, 31 Dec 9999 23:59:59 +0000");
    EXPECT_EQ(filetime_to_rfc2822(2650467744000000000), std::nullopt);  // year 10000
    EXPECT_EQ(filetime_to_rfc2822(UINT64_MAX), std::nullopt);
    EXPECT_EQ(filetime_to_rfc2822(0), std::nullopt);
}

}  // namespace
}  // namespace vantorel::extract::ole2
