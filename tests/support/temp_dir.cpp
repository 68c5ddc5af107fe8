/*
 * Gives a test its own folder under the system's temporary directory, and reads and writes whole
 * files in binary mode. The folder's name is fixed in the constructor, and the destructor deletes
 * the tree under it.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace vantorel::testing {

TempDir::TempDir() {
    auto base = std::filesystem::temp_directory_path() / "vantorel-test-XXXXXX";
    std::string tmpl = base.string();
    // mkdtemp replaces the six X characters inside `tmpl` itself, so the string holds the real
    // name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away the owner's rights to the folder, which would block the removal.
    // Both calls report through `ec`, so the destructor throws no filesystem error.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "short write to " << path;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace vantorel::testing
