/*
 * Turns paths relative to the source root, fixed at compile time, into absolute ones.
 */
#include "support/source_tree.h"

#ifndef VANTOREL_SOURCE_ROOT
#error "VANTOREL_SOURCE_ROOT must name the source tree"
#endif

namespace vantorel::testing {

const std::string& source_dir() {
    // Built on first use, so it is ready even for static initialisers in other source files.
    static const std::string root = VANTOREL_SOURCE_ROOT;
    return root;
}

std::string source_path(std::string_view relative) {
    std::string out = source_dir();
    out += '/';
    out += relative;
    return out;
}

}  // namespace vantorel::testing
