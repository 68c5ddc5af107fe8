// The software-only GL decision: render nodes in a fixture folder, and Mesa's
// LIBGL_ALWAYS_SOFTWARE overriding them.
#include "platform/gpu_rendering.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(GpuRenderingTest, ARenderNodeMeansAGpuUnlessMesaIsToldToDrawInSoftware) {
    TempDir with_node, card_only, empty;
    write_file(with_node / "card0", "");
    write_file(with_node / "renderD128", "");
    // A display-only card node gives no GL device to render with.
    write_file(card_only / "card0", "");
    struct Case {
        fs::path dri;
        const char* libgl_always_software;
        bool software;
    };
    const Case cases[] = {
        {with_node.path(), nullptr, false}, {with_node.path(), "", false},
        {with_node.path(), "0", false},     {with_node.path(), "1", true},
        {with_node.path(), "true", true},   {card_only.path(), nullptr, true},
        {empty.path(), nullptr, true},      {empty / "missing", nullptr, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gl_is_software_only(c.dri, c.libgl_always_software), c.software)
            << c.dri << " LIBGL_ALWAYS_SOFTWARE="
            << (c.libgl_always_software ? c.libgl_always_software : "(unset)");
}

}  // namespace
}  // namespace vantorel
