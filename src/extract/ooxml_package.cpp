/*
 * Reads the relationship parts of a package and follows them to the parts they name.
 * `read_relationships` derives the name of the relationship part, streams its XML through a
 * handler and gets a list whose internal targets are already full part names, ready for
 * `ZipArchive::find`. The lookup functions search that list in stored order and return pointers
 * into it, so the list must outlive them and stay unchanged.
 */
#include "extract/ooxml_package.h"

#include "extract/xml_stream.h"

namespace vantorel::extract {

namespace {

// Keeps a view of the source part name and a reference to the caller's list, so both must outlive
// the parse.
class RelationshipsHandler : public XmlHandler {
  public:
    RelationshipsHandler(std::string_view source, std::vector<Relationship>& out)
        : source_(source), out_(out) {}
    void start(std::string_view, std::string_view local, const XmlAttributes& a) override {
        if (local != "Relationship") return;
        Relationship r;
        r.id = a.get("Id").value_or("");
        r.type = a.get("Type").value_or("");
        std::string_view target = a.get("Target").value_or("");
        r.external = a.get("TargetMode").value_or("") == "External";
        // An external target is kept as written, because resolving it would prefix the source
        // folder and collapse doubled slashes.
        r.target = r.external ? std::string(target) : resolve_part_name(source_, target);
        out_.push_back(std::move(r));
    }
    void end(std::string_view, std::string_view) override {}
    void text(std::string_view) override {}

  private:
    std::string_view source_;
    std::vector<Relationship>& out_;
};

}  // namespace

// An empty `part` stands for the package itself and gives "_rels/.rels".
std::string relationships_part_for(std::string_view part) {
    size_t slash = part.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? "" : part.substr(0, slash + 1);
    std::string_view file = slash == std::string_view::npos ? part : part.substr(slash + 1);
    return std::string(folder) + "_rels/" + std::string(file) + ".rels";
}

// With source "xl/worksheets/sheet1.xml" and target "../styles.xml", the folder pushes "xl" and
// "worksheets", ".." removes "worksheets", and the result is "xl/styles.xml". The segments are
// views into both arguments until they are joined.
std::string resolve_part_name(std::string_view source_part, std::string_view target) {
    std::vector<std::string_view> parts;
    auto push_path = [&](std::string_view path) {
        size_t i = 0;
        // The bound includes `path.size()`, so the segment after the last slash goes through the
        // same steps; an empty one is dropped.
        while (i <= path.size()) {
            size_t slash = path.find('/', i);
            if (slash == std::string_view::npos) slash = path.size();
            std::string_view seg = path.substr(i, slash - i);
            if (seg == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!seg.empty() && seg != ".") {
                parts.push_back(seg);
            }
            i = slash + 1;
        }
    };
    if (!target.starts_with('/')) {
        size_t slash = source_part.rfind('/');
        if (slash != std::string_view::npos) push_path(source_part.substr(0, slash));
    }
    push_path(target);
    std::string out;
    for (auto seg : parts) {
        if (!out.empty()) out.push_back('/');
        out.append(seg);
    }
    return out;
}

Result<std::vector<Relationship>> read_relationships(const ZipArchive& zip, std::string_view part) {
    std::vector<Relationship> rels;
    auto index = zip.find(relationships_part_for(part));
    if (!index) return rels;
    // Only a missing part counts as no relationships; one that cannot be opened or parsed is an
    // error.
    VANTOREL_ASSIGN_OR_RETURN(ZipEntry entry, zip.open_entry(*index));
    RelationshipsHandler handler(part, rels);
    VANTOREL_TRY(parse_xml_entry(entry, handler));
    return rels;
}

const Relationship* find_relationship(const std::vector<Relationship>& rels,
                                      std::string_view type_suffix) {
    for (const auto& r : rels) {
        std::string_view t = r.type;
        // The slash test keeps "worksheet" from matching a type that ends in "/xworksheet". The
        // strict size comparison comes first so that the index of that slash cannot fall below
        // zero.
        if (t.size() > type_suffix.size() && t.ends_with(type_suffix) &&
            t[t.size() - type_suffix.size() - 1] == '/')
            return &r;
    }
    return nullptr;
}

const Relationship* find_relationship_by_id(const std::vector<Relationship>& rels,
                                            std::string_view id) {
    // The first of several equal ids wins. A relationship without an "Id" is stored with an empty
    // one, so an empty `id` would find it.
    for (const auto& r : rels)
        if (r.id == id) return &r;
    return nullptr;
}

Result<std::string> main_document_part(const ZipArchive& zip, std::string_view fallback) {
    VANTOREL_ASSIGN_OR_RETURN(auto rels, read_relationships(zip, ""));
    const Relationship* main = find_relationship(rels, "officeDocument");
    // The target is used only if it is internal and present in the archive. The fallback is
    // returned without such a check, so callers must still handle a missing part.
    if (main != nullptr && !main->external && zip.find(main->target)) return main->target;
    return std::string(fallback);
}

}  // namespace vantorel::extract
