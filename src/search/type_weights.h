// How well a file's type suits a query's intent (`file_type_weight`), and the rule that marks
// files almost never searched for, such as build output, dependency folders and minified
// scripts (`is_junk_file`). Ranking multiplies scores by both. Pure; callable from any thread.
#pragma once

#include <string_view>

#include "search/query_analysis.h"

namespace vantorel::search {

// The weight of an extension (lower case, no dot) under an intent: 2.0 for the type the
// intent seeks, lower for types it avoids, 1.0 for Neutral and for unknown extensions. These
// extension classes are the weights' own, not those of intent detection.
double file_type_weight(std::string_view extension, QueryIntent intent);

// True for shortcut, housekeeping, minified, bundled, source-map and type-declaration names,
// and for paths through dependency, build and version-control folders (either slash).
bool is_junk_file(std::string_view path, std::string_view file_name);

}  // namespace vantorel::search
