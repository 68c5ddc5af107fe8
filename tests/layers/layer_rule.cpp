/*
 * Checks a source tree against an ordered list of areas. parse_layers turns the list text into
 * values whose position is their rank, lowest first; check_layers judges the library links by that
 * rank, then walks the tree and tests the include directives line by line. LayerIndex maps both
 * the including file and the included header to their areas. Breaches are collected as values that
 * describe renders as text, while a source file that cannot be opened ends the check with an
 * error.
 */
#include "layer_rule.h"

#include <algorithm>
#include <fstream>
#include <optional>

namespace vantorel::testing {

namespace {

namespace fs = std::filesystem;

// Counts '\r' as blank, so files with CRLF endings read the same. Once a first non-blank is found,
// a last one exists, so the second search cannot fail. The result views the caller's text.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Words separated by blanks.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The path an #include directive names, quoted or angled; nullopt for any other line (a
// comment that quotes a directive does not start with '#').
std::optional<std::string_view> included_path(std::string_view line) {
    line = trim(line);
    if (line.empty() || line[0] != '#') return std::nullopt;
    line = trim(line.substr(1));
    constexpr std::string_view kInclude = "include";
    // A prefix test is enough: after include_next the rest starts with '_', which is no opening
    // mark and is turned away below.
    if (line.substr(0, kInclude.size()) != kInclude) return std::nullopt;
    line = trim(line.substr(kInclude.size()));
    if (line.size() < 2) return std::nullopt;
    const char close = line[0] == '"' ? '"' : line[0] == '<' ? '>' : '\0';
    if (close == '\0') return std::nullopt;
    const auto end = line.find(close, 1);
    if (end == std::string_view::npos) return std::nullopt;
    // Views the caller's line, so it lasts only as long as that buffer; anything after the closing
    // mark is ignored.
    return line.substr(1, end - 1);
}

bool is_source(const fs::path& p) {
    static const char* const kEndings[] = {".h", ".hpp", ".c", ".cc", ".cpp", ".inc"};
    const std::string ext = p.extension().string();
    return std::any_of(std::begin(kEndings), std::end(kEndings),
                       [&](const char* e) { return ext == e; });
}

// Treats an area's position in the list as its rank. It keeps a reference, so the list must
// outlive it. links and name expect an index of 0 or more, so a -1 from area_of or index must be
// filtered out first.
class LayerIndex {
  public:
    explicit LayerIndex(const Layers& layers) : layers_(layers) {}

    // The index of the area `path` lies in ("ml/tensor/ops.h" is in ml/tensor, not ml), or -1.
    int area_of(std::string_view path) const {
        int best = -1;
        size_t best_len = 0;
        for (size_t i = 0; i < layers_.size(); ++i) {
            const std::string& a = layers_[i].area;
            // The '/' after the name keeps dbx/table.h out of db, and the longest match wins
            // whichever area is listed first.
            if (path.size() > a.size() && path.compare(0, a.size(), a) == 0 &&
                path[a.size()] == '/' && a.size() > best_len) {
                best = static_cast<int>(i);
                best_len = a.size();
            }
        }
        return best;
    }

    int index(std::string_view area) const {
        for (size_t i = 0; i < layers_.size(); ++i)
            if (layers_[i].area == area) return static_cast<int>(i);
        return -1;
    }

    bool links(int from, int to) const {
        const auto& deps = layers_[static_cast<size_t>(from)].deps;
        return std::find(deps.begin(), deps.end(), layers_[static_cast<size_t>(to)].area) !=
               deps.end();
    }

    const std::string& name(int i) const { return layers_[static_cast<size_t>(i)].area; }

  private:
    const Layers& layers_;
};

}  // namespace

Result<Layers> parse_layers(std::string_view text) {
    Layers layers;
    std::vector<std::vector<std::string>> pending;  // deps, checked once every area is known
    int line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        ++line_no;
        if (line.empty() || line[0] == '#') continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return make_error("layer list line {}: no ':' after the area", line_no);
        const std::string area(trim(line.substr(0, colon)));
        if (area.empty() || area.find_first_of(" \t") != std::string::npos)
            return make_error("layer list line {}: not one area name", line_no);
        for (const Layer& l : layers)
            if (l.area == area)
                return make_error("layer list line {}: {} is listed twice", line_no, area);
        layers.push_back({area, words(line.substr(colon + 1))});
    }
    // Runs after the whole list is read, so a link to an area listed later passes here: "core: ml"
    // above "ml: core" parses, and check_layers then reports the upward link.
    for (const Layer& l : layers)
        for (const std::string& d : l.deps)
            if (std::none_of(layers.begin(), layers.end(),
                             [&](const Layer& other) { return other.area == d; }))
                return make_error("layer list: {} links {}, which is not a listed area", l.area, d);
    return layers;
}

Result<std::vector<LayerViolation>> check_layers(const Layers& layers, const fs::path& src_root) {
    const LayerIndex index(layers);
    std::vector<LayerViolation> out;
    // An equal index counts as a breach too, so an area may not link itself. An unknown name gives
    // -1 and passes here; parse_layers refuses such a list.
    for (size_t i = 0; i < layers.size(); ++i)
        for (const std::string& d : layers[i].deps)
            if (index.index(d) >= static_cast<int>(i))
                out.push_back({layers[i].area, 0, d,
                               fmt::format("{}'s library links {}, which is not a lower area",
                                           layers[i].area, d)});

    std::error_code ec;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(src_root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && is_source(it->path())) files.push_back(it->path());
    }
    if (ec) return make_error("cannot list {}: {}", src_root.string(), ec.message());
    // Directory iteration has no set order; sorting makes the reports come out the same on each
    // run.
    std::sort(files.begin(), files.end());

    for (const fs::path& path : files) {
        // area_of looks for '/', which generic_string yields on every platform.
        const std::string rel = path.lexically_relative(src_root).generic_string();
        const int area = index.area_of(rel);
        if (area < 0) {
            out.push_back({rel, 0, "", "the file lies in no area of the layer list"});
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) return make_error("cannot read {}", path.string());
        std::string line;
        int line_no = 0;
        while (std::getline(in, line)) {
            ++line_no;
            const auto target = included_path(line);
            if (!target) continue;
            const int to = index.area_of(*target);
            // Headers of no listed area, such as <vector>, and those of the file's own area need
            // no check.
            if (to < 0 || to == area) continue;
            std::string why;
            if (to > area)
                why = fmt::format("{} is a higher area than {}", index.name(to), index.name(area));
            else if (!index.links(area, to))
                why =
                    fmt::format("{}'s library does not link {}", index.name(area), index.name(to));
            // target views line, which the next getline overwrites, so the name is copied out.
            if (!why.empty()) out.push_back({rel, line_no, std::string(*target), std::move(why)});
        }
    }
    return out;
}

std::string describe(const LayerViolation& v) {
    if (v.line == 0) return fmt::format("{}: {}", v.file, v.why);
    return fmt::format("{}:{}: includes \"{}\": {}", v.file, v.line, v.target, v.why);
}

}  // namespace vantorel::testing
