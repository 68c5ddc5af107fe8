// Office Open XML package plumbing shared by the XLSX and XLSB readers: the relationship parts
// that tie a workbook to its sheets, strings and styles, and part-name resolution. Free
// functions over a `ZipArchive`; same threading as the archive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "extract/zip_archive.h"

namespace vantorel::extract {

struct Relationship {
    std::string id;
    std::string type;    // the full relationship type URI
    std::string target;  // resolved to a part name inside the package (no leading "/")
    bool external = false;
};

// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels".
std::string relationships_part_for(std::string_view part);
// Resolves a relationship target against the part that holds the relationship: relative to
// that part's folder, or from the package root when it starts with "/"; "." and ".." steps are
// applied (".." never climbs above the root).
std::string resolve_part_name(std::string_view source_part, std::string_view target);

// The relationships of `part`; none (an empty list) when it has no relationship part.
Result<std::vector<Relationship>> read_relationships(const ZipArchive& zip, std::string_view part);

// The first relationship whose type ends with "/" + `type_suffix` ("worksheet", "styles").
const Relationship* find_relationship(const std::vector<Relationship>& rels,
                                      std::string_view type_suffix);
const Relationship* find_relationship_by_id(const std::vector<Relationship>& rels,
                                            std::string_view id);

// The package's main part (the "officeDocument" relationship of the package), or `fallback`.
Result<std::string> main_document_part(const ZipArchive& zip, std::string_view fallback);

}  // namespace vantorel::extract
