// The system's names from os-release in a fixture tree: quoting, the fallback file, and the
// order long name, short version, "linux".
#include "core/os_release.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vantorel {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(OsRelease, LongNameThenShortVersionThenLinux) {
    TempDir root;
    EXPECT_EQ(os_description(root.path()), "linux");
    write_file(root / "usr/lib/os-release", "NAME=Fallback\nVERSION_ID=7\n");
    EXPECT_EQ(os_description(root.path()), "7");
    write_file(root / "etc/os-release",
               "NAME=\"Debian GNU/Linux\"\nVERSION_ID='12'\nPRETTY_NAME=\"Debian \\\"GNU\\\"/Linux "
               "12 (bookworm)\"\n# PRETTY_NAME=commented\n");
    const OsNames names = read_os_names(root.path());
    EXPECT_EQ(names.long_name, std::optional<std::string>("Debian \"GNU\"/Linux 12 (bookworm)"));
    EXPECT_EQ(names.short_version, std::optional<std::string>("12"));
    write_file(root / "etc/os-release", "PRETTY_NAME=\"\"\nVERSION_ID=24.04\n");
    EXPECT_EQ(os_description(root.path()), "24.04");
}

}  // namespace
}  // namespace vantorel
