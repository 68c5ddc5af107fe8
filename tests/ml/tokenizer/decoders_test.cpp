// The byte-level decoder's repair of byte sequences that are no UTF-8 (a model may emit any
// bytes): each maximal invalid subpart becomes one U+FFFD, as in core's utf8_lossy and in the
// reference implementation's lossy conversion.
#include "ml/tokenizer/decoders.h"

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "ml/tokenizer/byte_level.h"

namespace vantorel::ml {
namespace {

// The byte-level token text that stands for `bytes`.
std::string byte_level_text(std::string_view bytes) {
    std::string out;
    for (char b : bytes) append_utf8(out, byte_level::byte_to_char(static_cast<uint8_t>(b)));
    return out;
}

TEST(ByteLevelDecoder, ReplacesEachMaximalInvalidSubpart) {
    auto decoder = parse_decoder(Json{{"type", "ByteLevel"}});
    ASSERT_TRUE(decoder.ok()) << decoder.error().message();
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Row {
        std::string bytes;
        std::string text;
    };
    const Row rows[] = {
        {"h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"\xC0\x80"
         "a",
         r + r + "a"},                // an overlong NUL: C0 never starts a sequence
        {"\xE0\x80\x80", r + r + r},  // an overlong form of three bytes
        {"\xED\xA0\x80"
         "b",
         r + r + r + "b"},                    // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xF0\x9F\x98", r},                  // a character cut by the end of the output
        {"\xE2\x82"
         "c",
         r + "c"},
        {"\x80\x80", r + r},
    };
    for (const Row& row : rows) {
        const std::vector<std::string> out = (*decoder)->decode_chain({byte_level_text(row.bytes)});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], row.text) << row.bytes;
        EXPECT_EQ(out[0], utf8_lossy(row.bytes));
    }
}

}  // namespace
}  // namespace vantorel::ml
