// Decompresses one gzip member for tests that check what a bundle or an upload holds rather
// than its compressed bytes; a stream that is not exactly one whole member fails the calling
// test. Header-only: the test binaries that use it link zlib through the diagnostics library.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vantorel::testing {

inline std::string gunzip(const std::string& member) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(1 << 16, '\0'), result;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    z.avail_in = static_cast<uInt>(member.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        result.append(out.data(), out.size() - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "one member and nothing after it";
    inflateEnd(&z);
    return result;
}

}  // namespace vantorel::testing
