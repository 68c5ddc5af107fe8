// The choice of WebKit's CPU painting: software-only OpenGL read from a DRM device folder and
// Mesa's switch, and a value the user set for WebKit's own switch kept.
#include "platform/web_raster.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(WebRasterTest, SoftwareOnlyWithoutAnOpenableDrmNodeOrWhenMesaIsToldSo) {
    TempDir dir;
    const fs::path dri = dir.path() / "dri";
    // No folder at all, as in a container or a virtual machine without a GPU.
    EXPECT_TRUE(software_gl_only(dri, nullptr));
    fs::create_directories(dri / "by-path");
    EXPECT_TRUE(software_gl_only(dri, nullptr));
    write_file(dri / "renderD128", "");
    EXPECT_FALSE(software_gl_only(dri, nullptr));

    const fs::path primary = dir.path() / "primary";
    fs::create_directories(primary);
    write_file(primary / "card0", "");
    EXPECT_FALSE(software_gl_only(primary, nullptr));

    struct Case {
        const char* value;
        bool software;
    };
    const Case cases[] = {{"1", true},  {"true", true}, {"YES", true},    {"y", true},
                          {"0", false}, {"no", false},  {"false", false}, {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(software_gl_only(dri, c.value), c.software)
            << "LIBGL_ALWAYS_SOFTWARE=" << c.value;
}

TEST(WebRasterTest, AValueTheUserSetForWebKitsSwitchIsKept) {
    {
        // Software GL all the same: compositing goes off, the user's switch stays.
        ScopedEnv set(kWebKitCpuPaintingVariable, "0");
        ScopedEnv mesa("LIBGL_ALWAYS_SOFTWARE", "1");
        EXPECT_TRUE(choose_web_raster());
        EXPECT_STREQ(::getenv(kWebKitCpuPaintingVariable), "0");
    }
    {
        ScopedEnv unset(kWebKitCpuPaintingVariable, std::nullopt);
        ScopedEnv mesa("LIBGL_ALWAYS_SOFTWARE", "1");
        EXPECT_TRUE(choose_web_raster());
        EXPECT_STREQ(::getenv(kWebKitCpuPaintingVariable), "1");
    }
}

}  // namespace
}  // namespace vantorel
