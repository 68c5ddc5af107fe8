/*
 * Answers whether a local file may be shown by resolving the allowed roots (where they exist) and
 * the requested path to canonical form, then comparing them component by component. The mutex
 * covers only the list of roots, never the file system calls.
 */
#include "commands/asset_scope.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// Whether `path` is `root` or lies below it, comparing whole path components.
bool within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // the trailing "" of a root written with a final slash
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

void AssetScope::set_roots(std::vector<fs::path> roots) {
    for (auto& r : roots) {
        std::error_code ec;
        fs::path resolved = fs::canonical(r, ec);
        r = ec ? r.lexically_normal() : resolved;
    }
    std::lock_guard lock(mutex_);
    roots_ = std::move(roots);
}

std::vector<fs::path> AssetScope::roots() const {
    std::lock_guard lock(mutex_);
    return roots_;
}

Result<fs::path> AssetScope::resolve(const std::string& requested) const {
    if (requested.empty() || requested.front() != '/')
        return Error("only absolute paths can be loaded");
    // A NUL byte would cut the path short in the system calls, so they would see another name than
    // the string holds.
    if (requested.find('\0') != std::string::npos) return Error("invalid path");
    std::error_code ec;
    fs::path resolved = fs::canonical(requested, ec);
    if (ec) return make_error("cannot open {}: {}", requested, ec.message());
    if (!fs::is_regular_file(resolved, ec)) return make_error("{} is not a file", requested);
    // roots() returns a copy, so a concurrent set_roots cannot disturb this loop.
    for (const auto& root : roots())
        if (within(resolved, root)) return resolved;
    return make_error("{} is outside the folders the application may show", requested);
}

}  // namespace vantorel
