/*
 * Checks a comparison of two equally long byte ranges and the overwriting of a secret with zeros.
 */
#include "core/secure_memory.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorel {
namespace {

TEST(SecureMemory, ComparesEveryByteAndWipes) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // The differences lie in the first byte, in the last one and behind a zero byte, where a
    // comparison of C strings would stop too early.
    for (const Case& c : {Case{"", "", true}, Case{"same key", "same key", true},
                          Case{"xame key", "same key", false}, Case{"same kex", "same key", false},
                          Case{std::string("\0\x01", 2), std::string("\0\x02", 2), false}}) {
        EXPECT_EQ(equal_in_constant_time(c.a.data(), c.b.data(), c.a.size()), c.equal) << c.a;
    }
    std::string secret = "secret key text";
    wipe_secret(secret.data(), secret.size());
    EXPECT_EQ(secret, std::string(15, '\0'));
}

}  // namespace
}  // namespace vantorel
