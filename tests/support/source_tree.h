// Where the checked-out source tree lies, for tests that read committed fixtures. Only
// source_tree.cpp is compiled with the absolute path, so every other test file compiles to the
// same object in any clone and the compiler cache serves them all. Safe from any thread, and
// during static initialisation.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::testing {

// The source root, without a trailing slash.
const std::string& source_dir();
// A folder under the source root, given relative to it ("tests/ml/data").
std::string source_path(std::string_view relative);

}  // namespace vantorel::testing
