/*
 * Turns an Outlook message held in a compound file into a header block, body text and metadata.
 * Data comes from two places: text properties have a stream of their own, read by prop_string,
 * while numbers and times sit in 16-byte entries of a properties stream, searched by
 * fixed_property. extract_msg settles the code page first, because the 8-bit strings read after it
 * depend on it. Recipients and attachments are child storages of the root, listed by
 * child_storages and read with the same helpers. A missing value travels as an empty optional,
 * which is what drives the fallbacks from one property to the next.
 */
#include "extract/outlook_msg.h"

#include <fmt/format.h>

#include <chrono>

#include "extract/legacy.h"
#include "extract/office.h"
#include "extract/ole2_common.h"
#include "extract/text_codec.h"

namespace vantorel::extract::ole2 {

namespace {

constexpr std::string_view kMsgFormat = "msg";
constexpr std::string_view kPropertiesStream = "__properties_version1.0";
constexpr std::string_view kRecipientPrefix = "__recip_version1.0_#";
constexpr std::string_view kAttachmentPrefix = "__attach_version1.0_#";
// Applies to each prefix separately, so a message can yield up to 512 recipients and another 512
// attachments.
constexpr size_t kMaxChildStorages = 512;
// Entries start after a header whose length depends on the owner: 32 bytes for the message, 8 for
// a recipient. With the wrong length the 16-byte steps would be misaligned and tags would not be
// found.
constexpr size_t kMessageHeaderBytes = 32;
constexpr size_t kSubStorageHeaderBytes = 8;

constexpr uint32_t kTagMessageCodePage = 0x3FFD0003;
constexpr uint32_t kTagInternetCodePage = 0x3FDE0003;
constexpr uint32_t kTagRecipientType = 0x0C150003;
// The order is the priority: extract_msg takes the first of these that gives a printable date.
constexpr uint32_t kTagTimes[] = {0x00390040, 0x0E060040,
                                  0x30070040};  // submit, delivery, creation

// prop_string writes these ids into stream names as four upper-case hex digits, so kSubject of the
// message is looked up as "/__substg1.0_0037001F" and then "/__substg1.0_0037001E".
enum PropertyId : uint16_t {
    kSubject = 0x0037,
    kBody = 0x1000,
    kSenderName = 0x0C1A,
    kSentRepresentingName = 0x0042,
    kSenderSmtp = 0x5D01,
    kSentRepresentingSmtp = 0x5D02,
    kSenderAddress = 0x0C1F,
    kSentRepresentingAddress = 0x0065,
    kDisplayTo = 0x0E04,
    kDisplayCc = 0x0E03,
    kDisplayName = 0x3001,
    kSmtpAddress = 0x39FE,
    kEmailAddress = 0x3003,
    kAttachLongFilename = 0x3707,
    kAttachFilename = 0x3704,
};

// Little-endian read, highest byte first. The caller must ensure at + 8 <= b.size(); the cast to
// uint8_t keeps bytes from 0x80 up from being sign-extended over the rest.
uint64_t le64(std::string_view b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
}

// The 8-byte value of the first entry with `tag` after the stream's header.
std::optional<uint64_t> fixed_property(std::string_view stream, size_t header, uint32_t tag) {
    // An incomplete entry at the end is ignored: with a header of 32 and 70 bytes in all, the
    // entries at 32 and 48 are read and the last 6 bytes are not.
    for (size_t off = header; off + 16 <= stream.size(); off += 16) {
        if (static_cast<uint32_t>(le64(stream, off)) == tag) return le64(stream, off + 8);
    }
    return std::nullopt;
}

std::string drop_nuls(std::string s) {
    std::erase(s, '\0');
    return s;
}

bool has_at_sign(const std::optional<std::string>& s) {
    return s && s->find('@') != std::string::npos;
}

// The separator depends on whether anything has been written yet, so items should not be empty;
// extract_msg drops empty ones before they reach its lists.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// "\r\n" and lone "\r" become "\n".
std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        // Skips the second half of a pair, so "a\r\nb\rc" becomes "a\nb\nc" and not a text with an
        // extra blank line.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

}  // namespace

std::optional<std::string> prop_string(const CompoundFile& file, std::string_view storage_path,
                                       uint16_t property_id, uint32_t code_page) {
    const std::string base = fmt::format("{}/__substg1.0_{:04X}", storage_path, property_id);
    // A wide stream that can be read ends the search even when its text is empty; the 8-bit form
    // is tried only when the wide one is absent.
    if (auto wide = read_stream(file, base + "001F")) return drop_nuls(utf16le_lossy(*wide));
    if (auto narrow = read_stream(file, base + "001E")) {
        return drop_nuls(code_page == 65001 ? utf8_lossy(*narrow) : windows1252_to_utf8(*narrow));
    }
    return std::nullopt;
}

std::string mailbox(std::optional<std::string_view> name, std::optional<std::string_view> address) {
    const std::string_view n = name ? trim_white_space(*name) : std::string_view();
    const std::string_view a = address ? trim_white_space(*address) : std::string_view();
    if (!n.empty() && !a.empty()) {
        // The comparison is exact, so a name that differs from the address only in case is still
        // shown beside it.
        if (n == a) return std::string(a);
        return fmt::format("{} <{}>", n, a);
    }
    return std::string(n.empty() ? a : n);
}

std::vector<std::string> child_storages(const CompoundFile& file, std::string_view prefix) {
    std::vector<std::string> out;
    const auto root = file.find("/");
    if (!root) return out;
    for (const CompoundEntry& c : file.children(*root)) {  // already in byte order of names
        if (out.size() >= kMaxChildStorages) break;
        if (c.is_storage && c.name.starts_with(prefix)) out.push_back("/" + c.name);
    }
    return out;
}

std::optional<std::string> filetime_to_rfc2822(uint64_t filetime) {
    using namespace std::chrono;
    if (filetime == 0) return std::nullopt;
    constexpr int64_t kLatest = 253402300799;  // 9999-12-31T23:59:59Z
    // Whole seconds, moved from the 1601 epoch to the 1970 one: 116444736000000000 becomes
    // 11644473600 - 11644473600 = 0, printed as "Thu, 1 Jan 1970 00:00:00 +0000". Dividing first
    // keeps the largest input within int64_t, and earlier dates come out negative.
    const int64_t unix_seconds = static_cast<int64_t>(filetime / 10000000) - 11644473600;
    if (unix_seconds > kLatest) return std::nullopt;
    const sys_seconds t{seconds(unix_seconds)};
    // floor rounds towards the past, which keeps the time of day non-negative before 1970: -1
    // second is day -1 at 23:59:59.
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} +0000", kDays[weekday(day).c_encoding()],
                       static_cast<unsigned>(ymd.day()),
                       kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
}

Result<ExtractedContent> extract_msg(const std::filesystem::path& path, const ExtractOptions&) {
    VANTOREL_ASSIGN_OR_RETURN(std::optional<CompoundFile> opened, open(path));
    if (!opened) return placeholder(path, kMsgFormat, kNotCompound);
    const CompoundFile& file = *opened;

    const std::optional<std::string> props =
        read_stream(file, "/" + std::string(kPropertiesStream));
    // Stays in force when the properties stream or both code page tags are missing. The message's
    // code page wins over the internet one.
    uint32_t code_page = 1252;
    if (props && props->size() >= 36) {
        auto cp = fixed_property(*props, kMessageHeaderBytes, kTagMessageCodePage);
        if (!cp) cp = fixed_property(*props, kMessageHeaderBytes, kTagInternetCodePage);
        if (cp) code_page = static_cast<uint32_t>(*cp);
    }
    auto prop = [&](std::string_view storage, uint16_t id) {
        return prop_string(file, storage, id, code_page);
    };

    const std::string subject = prop("", kSubject).value_or("");
    std::string body = prop("", kBody).value_or("");
    // A body of nothing but white space counts as missing, so the HTML body replaces it when there
    // is one.
    if (trim_white_space(body).empty()) {
        if (auto html = read_stream(file, "/__substg1.0_10130102"))
            body = extract_text_from_xml(utf8_lossy(*html));
    }
    if (!props && subject.empty() && body.empty())
        return placeholder(path, kMsgFormat, "no MAPI properties");

    std::optional<std::string> sender_name = prop("", kSenderName);
    // Fallbacks here test for absence, not emptiness: a stored but empty name is kept, and mailbox
    // then shows the address alone.
    if (!sender_name) sender_name = prop("", kSentRepresentingName);
    std::optional<std::string> sender_address = prop("", kSenderSmtp);
    if (!sender_address) sender_address = prop("", kSentRepresentingSmtp);
    if (!sender_address) {
        // Exchange directory names carry no at sign and are not shown.
        auto direct = prop("", kSenderAddress);
        auto represented = prop("", kSentRepresentingAddress);
        if (has_at_sign(direct)) {
            sender_address = std::move(direct);
        } else if (has_at_sign(represented)) {
            sender_address = std::move(represented);
        }
    }
    const std::string from = mailbox(sender_name, sender_address);

    std::vector<std::string> to_list, cc_list, bcc_list;
    for (const std::string& storage : child_storages(file, kRecipientPrefix)) {
        uint64_t type = 1;
        if (auto rp = read_stream(file, storage + "/" + std::string(kPropertiesStream))) {
            type = fixed_property(*rp, kSubStorageHeaderBytes, kTagRecipientType).value_or(1);
        }
        std::optional<std::string> address = prop(storage, kSmtpAddress);
        if (!address) {
            auto plain = prop(storage, kEmailAddress);
            if (has_at_sign(plain)) address = std::move(plain);
        }
        std::string text = mailbox(prop(storage, kDisplayName), address);
        if (text.empty()) continue;
        // Only the low 32 bits decide, so 0x0000000100000002 still means Cc. A missing or unlisted
        // type goes to To.
        switch (static_cast<uint32_t>(type)) {
            case 2:
                cc_list.push_back(std::move(text));
                break;
            case 3:
                bcc_list.push_back(std::move(text));
                break;
            default:
                to_list.push_back(std::move(text));
                break;
        }
    }
    std::string to, cc;
    // The stored display strings are used only when no To or Cc recipient was found, which
    // includes a message with Bcc recipients alone.
    if (!to_list.empty() || !cc_list.empty()) {
        to = join(to_list, ", ");
        cc = join(cc_list, ", ");
    } else {
        to = prop("", kDisplayTo).value_or("");
        cc = prop("", kDisplayCc).value_or("");
    }

    std::string date;
    if (props) {
        for (uint32_t tag : kTagTimes) {
            auto value = fixed_property(*props, kMessageHeaderBytes, tag);
            if (!value) continue;
            // An unusable time, such as 0, is passed over like a missing one, so a zero submit
            // time gives way to the delivery time.
            if (auto text = filetime_to_rfc2822(*value)) {
                date = std::move(*text);
                break;
            }
        }
    }

    std::vector<std::string> attachments;
    for (const std::string& storage : child_storages(file, kAttachmentPrefix)) {
        std::optional<std::string> name = prop(storage, kAttachLongFilename);
        if (!name) name = prop(storage, kAttachFilename);
        // Nameless attachments are left out of the list, and so out of attachment_count too.
        if (!name) continue;
        const std::string_view trimmed = trim_white_space(*name);
        if (!trimmed.empty()) attachments.emplace_back(trimmed);
    }

    ExtractedContent content;
    std::string& text = content.text;
    text = "Subject: " + subject + "\nFrom: " + from + "\nTo: " + to + "\nDate: " + date + "\n";
    if (!cc.empty()) text += "Cc: " + cc + "\n";
    if (!bcc_list.empty()) text += "Bcc: " + join(bcc_list, ", ") + "\n";
    if (!attachments.empty()) text += "Attachments: " + join(attachments, ", ") + "\n";
    text += "\n";
    // The trimmed view points into the temporary string, so it must be appended within this same
    // statement.
    text += trim_white_space(normalise_line_ends(body));

    Json meta = Json::object();
    meta["type"] = "msg";
    meta["subject"] = subject;
    meta["from"] = from;
    meta["to"] = to;
    meta["date"] = date;
    meta["attachment_count"] = attachments.size();
    meta["extractor_version"] = kExtractorVersion;
    content.metadata = sorted_keys(std::move(meta));
    return content;
}

}  // namespace vantorel::extract::ole2
