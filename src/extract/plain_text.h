// The plain-text reader: source code, notes, logs and other text files, decoded leniently
// (UTF-8, UTF-16 with a byte-order mark, or a detected 8-bit code page) and limited to their
// first 10,000 lines. Reads only as much of the file as those limits need, so a huge file
// costs at most the text cap in memory. Free functions; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace vantorel::extract {

inline constexpr size_t kMaxPlainTextLines = 10000;

struct PlainText {
    std::string text;
    // The length in bytes the text would have had without the read bound; differs from
    // text.size() only when the file is longer than the extraction text cap. Counts the unread
    // rest of the file at one byte per byte.
    size_t produced_bytes = 0;
};

// The text of a plain-text file. A read error is the operating system's error. `max_bytes`
// bounds how much text is kept (the dispatch passes its cap); a text longer than that keeps at
// least `max_bytes` + 3 bytes so that the caller's cut at a character boundary is exact.
Result<PlainText> read_plain_text_bounded(const std::filesystem::path& path, size_t max_bytes);

// The same with the extraction text cap as bound.
Result<std::string> read_plain_text(const std::filesystem::path& path);

}  // namespace vantorel::extract
