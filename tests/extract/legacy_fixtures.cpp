/*
 * Assembles legacy Office files as byte strings and packs them into compound files with CfbWriter.
 * Each format builds its inner records first, because outer ones hold their sizes or offsets. Word
 * text is laid out before the piece table that points at it, PowerPoint records before the
 * directory that lists them, and fixed message properties are gathered until build() writes them.
 * The sample functions at the end use these builders for one complete file per format.
 */
#include "extract/legacy_fixtures.h"

#include <fmt/format.h>

namespace vantorel::testing {

// The lead byte alone sets the sequence length and the bytes after it are not checked, so the
// input must hold whole sequences.
std::u16string utf16_units(std::string_view s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Keeps the payload bits of the lead byte; each later byte adds six. E2 82 AC gives 0x2,
        // 0x82, then 0x20AC.
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < len; ++k)
            cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            // Values past 16 bits become a surrogate pair: U+1F600 leaves 0xF600, giving D83D and
            // DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf16le(std::string_view utf8) {
    std::string out;
    for (char16_t u : utf16_units(utf8)) out += le16(u);
    return out;
}

namespace word {

StoredRun unicode(std::string_view utf8) {
    return StoredRun{utf16le(utf8), false};
}
// The bytes are stored as given, one per character, so callers write them in Windows-1252 and not
// in UTF-8.
StoredRun compressed(std::string bytes) {
    return StoredRun{std::move(bytes), true};
}

// Starts with a zeroed 0x200-byte header and patches its fields in place, since the CLX size is
// known only at the end. clx_out must not be null.
std::string DocFixture::word_document(std::string* clx_out) const {
    std::string wd(0x200, '\0');
    auto put = [&](size_t at, const std::string& v) { wd.replace(at, v.size(), v); };
    put(0, le16(ident));
    put(2, le16(nfib));
    wd[11] = static_cast<char>(flags);
    wd += unreferenced;
    std::vector<size_t> order = storage_order;
    if (order.empty())
        for (size_t i = 0; i < runs.size(); ++i) order.push_back(i);
    std::vector<uint32_t> offsets(runs.size());
    // Offsets are indexed by run, not by storage position, so the piece table can stay in text
    // order. A non-empty storage_order must name every run, or the offset of a missing one stays
    // 0.
    for (size_t i : order) {
        offsets[i] = static_cast<uint32_t>(wd.size());
        wd += runs[i].bytes;
    }
    std::string positions = le32(0), descriptors;
    uint32_t cp = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const StoredRun& r = runs[i];
        // Positions count characters, so UTF-16 runs count half their bytes. There is one more
        // position than descriptors: three runs give 16 + 24 = 40 bytes.
        cp += static_cast<uint32_t>(r.compressed ? r.bytes.size() : r.bytes.size() / 2);
        positions += le32(cp);
        // One-byte text is marked by bit 30 and its offset is doubled: a run at 0x200 is stored as
        // 0x40000400.
        const uint32_t fc = r.compressed ? (offsets[i] * 2) | 0x40000000 : offsets[i];
        descriptors += le16(0) + le32(fc) + le16(0);
    }
    const std::string plc = positions + descriptors;
    *clx_out = clx ? *clx : clx_prefix + "\x02" + le32(static_cast<uint32_t>(plc.size())) + plc;
    // The default of 16 matches the filler that build() puts before the CLX; change both together.
    put(0x1A2, le32(fc_clx.value_or(16)));
    put(0x1A6, le32(static_cast<uint32_t>(clx_out->size())));
    return wd;
}

std::string DocFixture::build() const {
    std::string clx_bytes;
    const std::string wd = word_document(&clx_bytes);
    CfbWriter w;
    w.stream("/WordDocument", wd);
    // Each listed table stream gets the same content, so the header flag alone decides which one
    // is meant.
    for (const auto& name : table_names) w.stream("/" + name, std::string(16, 'T') + clx_bytes);
    return w.build().bytes;
}

}  // namespace word

namespace ppt {

// The 8-byte header holds the instance above a 4-bit version, the type, and the body length
// without the header.
std::string atom(uint16_t type, const std::string& body, uint16_t instance) {
    return le16(static_cast<uint16_t>(instance << 4)) + le16(type) +
           le32(static_cast<uint32_t>(body.size())) + body;
}
std::string container(uint16_t type, const std::vector<std::string>& children, uint16_t instance) {
    std::string body;
    for (const auto& c : children) body += c;
    // The low four bits set to 0xF mark a record that holds other records.
    return le16(static_cast<uint16_t>(instance << 4 | 0xF)) + le16(type) +
           le32(static_cast<uint32_t>(body.size())) + body;
}
std::string chars(std::string_view utf8) {
    return atom(kChars, utf16le(utf8));
}
std::string slide(const std::vector<std::string>& texts) {
    std::vector<std::string> shapes;
    for (const auto& t : texts)
        shapes.push_back(container(kShape, {atom(0x0F9F, le32(0)), chars(t)}));
    return container(kSlide, {atom(0x03EF, std::string(24, '\0')), container(kDrawing, shapes)});
}
std::string persist_atom(uint32_t id) {
    return atom(kSlidePersist, le32(id) + std::string(16, '\0'));
}
std::string user_edit(uint32_t last_edit, uint32_t persist_dir, uint32_t doc_ref) {
    // The explicit length is needed because the literal starts with a zero byte and would
    // otherwise give an empty string.
    return atom(kUserEdit, le32(0) + le16(0) + std::string("\x00\x03", 2) + le32(last_edit) +
                               le32(persist_dir) + le32(doc_ref) + le32(5) + le32(0));
}
std::string current_user(uint32_t token, uint32_t edit) {
    // The leading 20 is the size of this body: three 4-byte and four 2-byte fields.
    return atom(0x0FF6,
                le32(20) + le32(token) + le32(edit) + le16(0) + le16(0x03F4) + le16(3) + le16(0));
}

// Returns where the record starts, which directories and edits store, so a record must be added
// before anything that points at it.
uint32_t Stream::add(const std::string& record) {
    const auto at = static_cast<uint32_t>(bytes.size());
    bytes += record;
    return at;
}
uint32_t Stream::add_directory(uint32_t first, const std::vector<uint32_t>& offsets) {
    // The first id fills the low 20 bits and the count sits above: three offsets from id 1 give
    // 0x00300001.
    std::string body = le32(first | static_cast<uint32_t>(offsets.size()) << 20);
    for (uint32_t o : offsets) body += le32(o);
    return add(atom(kPersistDir, body));
}

std::string build(const std::string& document, const std::optional<std::string>& user) {
    CfbWriter w;
    w.stream("/PowerPoint Document", document);
    // No value means no stream at all, which differs from an empty one.
    if (user) w.stream("/Current User", *user);
    return w.build().bytes;
}

}  // namespace ppt

namespace msg {

std::string entry(uint32_t tag, uint64_t value) {
    return le32(tag) + le32(6) + le64(value);
}

Msg& Msg::text(const std::string& storage, uint16_t id, const std::string& utf8) {
    // An empty storage names the message itself: id 0x0037 gives /__substg1.0_0037001F. The suffix
    // 001F marks UTF-16 text, and 001E in narrow() marks single bytes.
    w.stream(fmt::format("{}/__substg1.0_{:04X}001F", storage, id), utf16le(utf8));
    return *this;
}
Msg& Msg::narrow(const std::string& storage, uint16_t id, const std::string& bytes) {
    w.stream(fmt::format("{}/__substg1.0_{:04X}001E", storage, id), bytes);
    return *this;
}
Msg& Msg::fixed(uint32_t tag, uint64_t value) {
    root_entries += entry(tag, value);
    return *this;
}
// A missing type, an empty name or a zero address_id leaves out its stream, so incomplete
// recipients can be built. The number is written in hexadecimal.
Msg& Msg::recipient(int n, std::optional<uint32_t> type, const std::string& name,
                    uint16_t address_id, const std::string& address) {
    const std::string s = fmt::format("/__recip_version1.0_#{:08X}", n);
    w.storage(s);
    // The header before the entries is 8 bytes here but 32 for the message itself in build().
    if (type)
        w.stream(s + "/__properties_version1.0",
                 std::string(8, '\0') + entry(kRecipientType, *type));
    if (!name.empty()) text(s, 0x3001, name);
    if (address_id) text(s, address_id, address);
    return *this;
}
Msg& Msg::attachment(int n, std::optional<std::string> long_name,
                     std::optional<std::string> short_name) {
    const std::string s = fmt::format("/__attach_version1.0_#{:08X}", n);
    w.storage(s);
    if (long_name) text(s, 0x3707, *long_name);
    if (short_name) text(s, 0x3704, *short_name);
    return *this;
}
std::string Msg::build() {
    // With root_properties off the stream is left out, even if fixed() has gathered entries.
    if (root_properties) w.stream("/__properties_version1.0", std::string(32, '\0') + root_entries);
    return w.build().bytes;
}

}  // namespace msg

std::string sample_doc() {
    word::DocFixture d;
    // An entry of two bytes stands before the piece table, so a reader has to step over it.
    d.clx_prefix = std::string("\x01") + le16(2) + "ab";
    // The table literals are split because a hex escape takes in every hex digit after it: \x07
    // followed by Alpha would swallow the A.
    d.runs = {word::compressed("Legacy report\r\rPlain text in Windows-1252: caf\xE9.\r"),
              word::unicode("Unicode text: \xE2\x82\xAC 5, \xC3\xA9t\xC3\xA9.\r"),
              word::compressed("Name\x07Value\x07\x07"
                               "Alpha\x07"
                               "1\x07\x07")};
    // The last run is stored first, at 0x200, and being 21 bytes long puts the first run at 0x215.
    // Reading in file order would scramble the text.
    d.storage_order = {2, 0, 1};
    return d.build();
}

std::string sample_ppt() {
    using namespace ppt;
    Stream s;
    const uint32_t first = s.add(slide({"Welcome", "A text box"}));
    const uint32_t second = s.add(slide({"Second slide"}));
    const uint32_t doc = s.add(container(
        kDocument, {container(kSlideList, {persist_atom(2), chars("Welcome"), persist_atom(3)})}));
    // Ids run from 1, so the document is 1 and the slides are 2 and 3. These must match the
    // persist atoms above and the document reference in the edit below.
    const uint32_t dir = s.add_directory(1, {doc, first, second});
    const uint32_t edit = s.add(user_edit(0, dir, 1));
    return build(s.bytes, current_user(kPlainToken, edit));
}

std::string sample_msg() {
    msg::Msg m;
    m.fixed(msg::kCodePage, 1252).fixed(msg::kSubmit, msg::kJuly2003);
    m.text("", 0x0037, "Quarterly numbers")
        .text("", 0x0C1A, "Ann Example")
        .text("", 0x5D01, "ann@example.com")
        .text("", 0x1000, "Hello Bob,\r\n\r\nthe numbers are attached.\r\n");
    // Recipient types 1 and 2 are the To and Cc values of MAPI.
    m.recipient(0, 1, "Bob", 0x39FE, "bob@example.com")
        .recipient(1, 2, "Cy", 0x39FE, "cy@example.com");
    m.attachment(0, "numbers.xlsx", "NUMBERS.XLS");
    return m.build();
}

}  // namespace vantorel::testing
