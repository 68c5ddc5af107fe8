// The layer rule over the real tree, and the checker itself over a small planted tree: a
// higher area, an area the library does not link, a file in no area, a library that links
// upwards, and the directive forms that must be read or passed over.
#include "layer_rule.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace vantorel::testing {
namespace {

// The shape of src/: ml/tensor below ml, search linking db but not security or ml/tensor.
constexpr const char* kFixtureLayers =
    "# area: the areas its library links\n"
    "core:\n"
    "security: core\n"
    "db: security core\n"
    "ml/tensor: core\n"
    "ml: ml/tensor core\n"
    "search: db core\n";

std::string all(const std::vector<LayerViolation>& found) {
    std::string out;
    for (const auto& v : found) out += describe(v) + "\n";
    return out;
}

std::vector<LayerViolation> check_fixture(const TempDir& dir, const std::string& layers) {
    auto parsed = parse_layers(layers);
    EXPECT_TRUE(parsed.ok()) << parsed.error().message();
    if (!parsed.ok()) return {};
    auto found = check_layers(*parsed, dir / "src");
    EXPECT_TRUE(found.ok()) << found.error().message();
    return found.ok() ? *found : std::vector<LayerViolation>{};
}

struct IncludeCase {
    const char* file;
    const char* directive;
    const char* why;  // empty: the include keeps the rule
};

const IncludeCase kIncludeCases[] = {
    {"db/pool.cpp", "#include \"core/result.h\"", ""},
    {"db/pool.cpp", "#include \"db/schema.h\"", ""},
    {"ml/embedder.cpp", "#include \"ml/tensor/ops.h\"", ""},
    {"core/json.h", "#include \"db/database.h\"", "db is a higher area than core"},
    {"core/json.h", "#include <search/engine.h>", "search is a higher area than core"},
    {"core/json.h", "  #  include \"db/database.h\"  // why", "db is a higher area than core"},
    // The longest area wins: ml/tensor lies below ml, so ml is higher than it.
    {"ml/tensor/ops.cpp", "#include \"ml/embedder.h\"", "ml is a higher area than ml/tensor"},
    {"search/engine.cpp", "#include \"ml/tensor/ops.h\"",
     "search's library does not link ml/tensor"},
    // Linked only through db: a header-only use compiles, but the library does not name it.
    {"search/engine.cpp", "#include \"security/key.h\"", "search's library does not link security"},
    {"core/json.h", "// #include \"db/database.h\"", ""},
    {"core/json.h", "#include <vector>", ""},
    {"core/json.h", "#include \"support/temp_dir.h\"", ""},
    {"core/json.h", "#include \"dbx/table.h\"", ""},
};

TEST(LayerRule, PlantedIncludesAreJudgedByLayerAndLink) {
    for (const IncludeCase& c : kIncludeCases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.directive);
        TempDir dir;
        write_file(dir / "src" / c.file, std::string("#pragma once\n") + c.directive + "\n");
        write_file(dir / "src/core/result.h", "#pragma once\n#include <string>\n");
        const auto found = check_fixture(dir, kFixtureLayers);
        if (*c.why == '\0') {
            EXPECT_TRUE(found.empty()) << all(found);
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << all(found);
        EXPECT_EQ(found[0].file, c.file);
        EXPECT_EQ(found[0].line, 2);
        EXPECT_EQ(found[0].why, c.why);
    }
}

TEST(LayerRule, FileOutsideEveryAreaAndUpwardLinkAreReported) {
    TempDir dir;
    write_file(dir / "src/widgets/panel.cpp", "#include \"core/result.h\"\n");
    write_file(dir / "src/core/notes.txt", "#include \"search/engine.h\"\n");  // not source
    const auto upward = check_fixture(dir,
                                      "core: ml\n"
                                      "ml: core\n");
    ASSERT_EQ(upward.size(), 2u) << all(upward);
    EXPECT_EQ(describe(upward[0]), "core: core's library links ml, which is not a lower area");
    EXPECT_EQ(describe(upward[1]), "widgets/panel.cpp: the file lies in no area of the layer list");
}

TEST(LayerRule, MalformedLayerListsAreErrors) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"core\n", "layer list line 1: no ':' after the area"},
        {"core:\nml tensor: core\n", "layer list line 2: not one area name"},
        {"core:\ncore:\n", "layer list line 2: core is listed twice"},
        {"core:\ndb: security\n", "layer list: db links security, which is not a listed area"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_layers(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error().message(), c.error);
    }
}

// The build writes the list from VANTOREL_AREAS and each library's link list.
TEST(LayerRule, TheTreeKeepsTheRule) {
    const char* bin = std::getenv("VANTOREL_TEST_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "run through ctest, which sets VANTOREL_TEST_BIN_DIR";
    const std::string text = read_file(std::filesystem::path(bin) / "layers.txt");
    auto layers = parse_layers(text);
    ASSERT_TRUE(layers.ok()) << layers.error().message();
    ASSERT_GE(layers->size(), 2u) << text;
    EXPECT_EQ(layers->front().area, "core");
    EXPECT_EQ(layers->back().area, "app");
    auto found = check_layers(*layers, std::filesystem::path(VANTOREL_SOURCE_DIR) / "src");
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_TRUE(found->empty()) << all(*found);
}

}  // namespace
}  // namespace vantorel::testing
