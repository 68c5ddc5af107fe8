/*
 * Parses a binary file of named arrays into a map and serves lookups from it. The constructor
 * reads the whole file into a string, then walks it with one offset that each record moves
 * forward: name length, name, kind, rank, dimensions, packed values. Problems are reported as
 * non-fatal GoogleTest failures, so the calling test keeps running.
 */
#include "fixture_arrays.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace vantorel::testing {

namespace {

// Copies raw bytes in host byte order; on a short read it leaves pos and out unchanged.
template <typename T>
bool take(const std::string& s, size_t& pos, T& out) {
    if (s.size() - pos < sizeof(T)) return false;
    std::memcpy(&out, s.data() + pos, sizeof(T));
    pos += sizeof(T);
    return true;
}

}  // namespace

FixtureArrays::FixtureArrays(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    // 8 bytes cover the tag and the count, so reading the count below cannot run short.
    if (s.size() < 8 || s.compare(0, 4, "VTFX") != 0) {
        ADD_FAILURE() << "cannot read fixture file " << path;
        return;
    }
    size_t pos = 4;
    uint32_t count = 0;
    take(s, pos, count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t name_len = 0, kind = 0, rank = 0;
        if (!take(s, pos, name_len) || s.size() - pos < name_len) break;
        std::string name = s.substr(pos, name_len);
        pos += name_len;
        FixtureArray a;
        if (!take(s, pos, kind) || !take(s, pos, rank)) break;
        a.kind = static_cast<int>(kind);
        // Starting at 1 gives a rank 0 array one value.
        int64_t n = 1;
        for (uint32_t r = 0; r < rank; ++r) {
            int64_t d = 0;
            take(s, pos, d);
            a.shape.push_back(d);
            n *= d;
        }
        // Shape {2, 3} of kind 0 gives n = 6 and takes 24 bytes.
        const size_t es = kind == 1 ? 1 : 4;
        if (s.size() - pos < static_cast<size_t>(n) * es) break;
        if (kind == 0) {
            a.f32.resize(static_cast<size_t>(n));
            std::memcpy(a.f32.data(), s.data() + pos, static_cast<size_t>(n) * 4);
        } else if (kind == 1) {
            a.u8.assign(s.begin() + static_cast<std::ptrdiff_t>(pos),
                        s.begin() + static_cast<std::ptrdiff_t>(pos + static_cast<size_t>(n)));
        } else {
            a.i32.resize(static_cast<size_t>(n));
            std::memcpy(a.i32.data(), s.data() + pos, static_cast<size_t>(n) * 4);
        }
        pos += static_cast<size_t>(n) * es;
        arrays_.emplace(std::move(name), std::move(a));
    }
    // A repeated name also ends up here, since emplace keeps the first array.
    if (arrays_.size() != count) ADD_FAILURE() << "truncated fixture file " << path;
}

const FixtureArray& FixtureArrays::get(const std::string& name) const {
    // Static, so the returned reference outlives the call.
    static const FixtureArray empty;
    auto it = arrays_.find(name);
    if (it == arrays_.end()) {
        ADD_FAILURE() << "fixture array " << name << " missing";
        return empty;
    }
    return it->second;
}

}  // namespace vantorel::testing
