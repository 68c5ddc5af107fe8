// Reads the named-array files that tools/fixtures writes (reference values made by NumPy).
// A test loads a file once and looks arrays up by name; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantorel::testing {

struct FixtureArray {
    int kind = 0;  // 0 float32, 1 uint8, 2 int32
    std::vector<int64_t> shape;
    std::vector<float> f32;
    std::vector<uint8_t> u8;
    std::vector<int32_t> i32;
};

class FixtureArrays {
  public:
    // Loads `path`; a missing or malformed file fails the calling test.
    explicit FixtureArrays(const std::string& path);
    const FixtureArray& get(const std::string& name) const;  // fails the test when absent
    const std::vector<float>& f32(const std::string& name) const { return get(name).f32; }
    const std::vector<int64_t>& shape(const std::string& name) const { return get(name).shape; }

  private:
    std::map<std::string, FixtureArray> arrays_;
};

}  // namespace vantorel::testing
