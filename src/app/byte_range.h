// Reads the single byte range of an HTTP Range request header against a file's size, for the
// asset server's partial answers. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantorel {

struct ByteRange {
    enum class Kind {
        Whole,          // no header, another unit, several ranges or a malformed one: 200
        Partial,        // [first, last] inside the file: 206
        Unsatisfiable,  // starts at or past the end (or an empty suffix): 416
    };
    Kind kind = Kind::Whole;
    uint64_t first = 0;
    uint64_t last = 0;  // inclusive; meaningful for Partial only
    uint64_t length() const { return last - first + 1; }
};

// "bytes=a-b" (b clamped to the last byte), "bytes=a-" (to the end) and "bytes=-n" (the last
// n bytes). Anything else, including several ranges, is served whole, which a client must
// accept.
ByteRange parse_byte_range(std::string_view header, uint64_t size);

}  // namespace vantorel
