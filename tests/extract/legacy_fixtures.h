// Builders of legacy Office test files: little-endian integers and UTF-16 text, Word 97
// documents (FIB, text runs, piece table), PowerPoint 97 record streams and Outlook items,
// all packed by the compound-file writer. Also the sample files behind the developer tool's
// samples and the mutation runs. Single-threaded test code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/cfb_writer.h"
#include "support/byte_builders.h"

namespace vantorel::testing {

// UTF-8 (well-formed test text) to UTF-16 code units, and to UTF-16LE bytes.
std::u16string utf16_units(std::string_view utf8);
std::string utf16le(std::string_view utf8);

namespace word {

// One stored text run: its bytes as the file holds them.
struct StoredRun {
    std::string bytes;
    bool compressed = false;
};
StoredRun unicode(std::string_view utf8);
StoredRun compressed(std::string bytes);

// A Word 97 document: a File Information Block, the runs (stored in `storage_order`, after
// `unreferenced` bytes such as the old text of a fast save) and a CLX in the table stream.
struct DocFixture {
    uint16_t ident = 0xA5EC;
    uint16_t nfib = 0x00C1;
    uint8_t flags = 0x02;  // byte 11: bit 1 names the 1Table stream
    std::vector<StoredRun> runs;
    std::vector<size_t> storage_order;  // empty: the order of `runs`
    std::string unreferenced;
    std::string clx_prefix;          // entries before the piece table
    std::optional<std::string> clx;  // replaces the whole CLX
    std::vector<std::string> table_names = {"1Table"};
    std::optional<uint32_t> fc_clx;

    // The WordDocument stream; the CLX it refers to goes to `clx_out`.
    std::string word_document(std::string* clx_out) const;
    std::string build() const;
};

}  // namespace word

namespace ppt {

inline constexpr uint16_t kDocument = 1000, kSlide = 1006, kSlidePersist = 1011, kChars = 4000,
                          kBytes = 4008, kSlideList = 4080, kUserEdit = 4085, kPersistDir = 6002,
                          kDrawing = 0x040C, kShape = 0xF004;
inline constexpr uint32_t kPlainToken = 0xE391C05F;

std::string atom(uint16_t type, const std::string& body, uint16_t instance = 0);
std::string container(uint16_t type, const std::vector<std::string>& children,
                      uint16_t instance = 0);
std::string chars(std::string_view utf8);
// A slide whose drawing holds one text box per text.
std::string slide(const std::vector<std::string>& texts);
std::string persist_atom(uint32_t id);
std::string user_edit(uint32_t last_edit, uint32_t persist_dir, uint32_t doc_ref);
std::string current_user(uint32_t token, uint32_t edit);

// The "PowerPoint Document" stream, record by record, remembering where each one starts.
struct Stream {
    std::string bytes;
    uint32_t add(const std::string& record);
    // A persist directory of consecutive ids from `first`.
    uint32_t add_directory(uint32_t first, const std::vector<uint32_t>& offsets);
};

// A presentation file of a stream and an optional current-user stream.
std::string build(const std::string& document, const std::optional<std::string>& user);

}  // namespace ppt

namespace msg {

inline constexpr uint64_t kJuly2003 = 127015303570000000;  // 2003-07-01 10:52:37 UTC
inline constexpr uint32_t kCodePage = 0x3FFD0003, kInternetCodePage = 0x3FDE0003,
                          kRecipientType = 0x0C150003, kSubmit = 0x00390040, kDelivery = 0x0E060040;

// One 16-byte entry of a property stream.
std::string entry(uint32_t tag, uint64_t value);

// An Outlook item under construction: properties of the message and of its sub-storages.
struct Msg {
    CfbWriter w;
    std::string root_entries;
    bool root_properties = true;

    Msg& text(const std::string& storage, uint16_t id, const std::string& utf8);
    Msg& narrow(const std::string& storage, uint16_t id, const std::string& bytes);
    Msg& fixed(uint32_t tag, uint64_t value);
    Msg& recipient(int n, std::optional<uint32_t> type, const std::string& name,
                   uint16_t address_id = 0, const std::string& address = "");
    Msg& attachment(int n, std::optional<std::string> long_name,
                    std::optional<std::string> short_name);
    std::string build();
};

}  // namespace msg

// Small complete files of each format, as `vantorel-dev extract` and the mutation runs use them.
std::string sample_doc();
std::string sample_ppt();
std::string sample_msg();

}  // namespace vantorel::testing
