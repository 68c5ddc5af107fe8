// The layer rule, checked over source text: an area's files include only their own area's
// headers and those of the lower areas its library links directly, and a library links only
// lower areas. The layer list (areas in layer order, each with the areas its library links) is
// written by the build from VANTOREL_AREAS and the libraries' link lists. Plain functions over
// values; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vantorel::testing {

struct Layer {
    std::string area;               // "ml/tensor": a folder under src/
    std::vector<std::string> deps;  // the areas its library links directly
};

// Areas lowest first.
using Layers = std::vector<Layer>;

// One breach of the rule: `file` (relative to the source root, "db/pool.cpp") at `line`
// includes `target` (an area header such as "search/engine.h"), or, at line 0, a library that
// links a higher area (`file` is then the area). `why` says which rule it breaks.
struct LayerViolation {
    std::string file;
    int line = 0;
    std::string target;
    std::string why;
};

// Reads "area: dep dep" lines in layer order. An unknown area among the deps, a repeated area
// or a malformed line is an error naming the line.
Result<Layers> parse_layers(std::string_view text);

// Every breach under `src_root`: includes (quoted or angled) of a higher area or of an area the
// library does not link, files in no listed area, and links to a higher area. Sorted by file
// and line; empty when the tree keeps the rule.
Result<std::vector<LayerViolation>> check_layers(const Layers& layers,
                                                 const std::filesystem::path& src_root);

// "db/pool.cpp:12: includes \"search/engine.h\": search is a higher area than db".
std::string describe(const LayerViolation& v);

}  // namespace vantorel::testing
