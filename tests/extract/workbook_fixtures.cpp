/*
 * Writes a small XLSX package part by part and saves it to the given path as the last step. The
 * sheet loop grows two strings in step, the workbook's sheet list and its relationships, and ties
 * each sheet name to its part through a shared rId. The relationships part is added after the
 * optional shared strings and styles, because both still append to it. Names, rows, strings and
 * styles go in as raw XML, so a caller must escape them.
 */
#include "extract/workbook_fixtures.h"

#include "extract/zip_writer.h"

namespace vantorel::testing {

void write_xlsx(const std::filesystem::path& path, const XlsxBook& book) {
    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string rel = rns + "/";
    ZipWriter zip;
    zip.add("_rels/.rels",
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
            "relationships\"><Relationship Id=\"rId1\" Type=\"" +
                rel + "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    std::string sheets, rels;
    for (size_t i = 0; i < book.sheets.size(); ++i) {
        std::string n = std::to_string(i + 1);
        sheets += "<sheet name=\"" + book.sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" +
                  n + "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel +
                "worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
        // The sheet list and the relationships already name this sheet, so it stays visible in the
        // workbook while its target is absent from the package.
        if (book.omit_sheet_part && i == 1) continue;
        zip.add("xl/worksheets/sheet" + n + ".xml", "<worksheet xmlns=\"" + ns + "\"><sheetData>" +
                                                        book.sheets[i].rows + "</sheetData>" +
                                                        book.sheets[i].tail + "</worksheet>");
    }
    zip.add("xl/workbook.xml", "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rns + "\"><sheets>" +
                                   sheets + "</sheets></workbook>");
    if (!book.shared_strings.empty()) {
        rels += "<Relationship Id=\"rIdS\" Type=\"" + rel +
                "sharedStrings\" Target=\"sharedStrings.xml\"/>";
        std::string sst = "<sst xmlns=\"" + ns + "\">";
        for (const auto& s : book.shared_strings) sst += "<si><t>" + s + "</t></si>";
        zip.add("xl/sharedStrings.xml", sst + "</sst>");
    }
    if (!book.styles.empty()) {
        // The leading slash makes this target absolute from the package root, while the other
        // targets are relative to xl/.
        rels += "<Relationship Id=\"rIdT\" Type=\"" + rel + "styles\" Target=\"/xl/styles.xml\"/>";
        zip.add("xl/styles.xml",
                "<styleSheet xmlns=\"" + ns + "\">" + book.styles + "</styleSheet>");
    }
    zip.add("xl/_rels/workbook.xml.rels",
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
            "relationships\">" +
                rels + "</Relationships>");
    zip.write(path);
}

}  // namespace vantorel::testing
