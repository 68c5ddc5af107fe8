/*
 * Writes a small, fixed set of documents in several formats, built in code. The PDFs, workbook and
 * deck each hold a marked word on one known page, sheet or slide, so a search hit can be traced to
 * its place. The full corpus adds plain notes and a Word file to these, and its file count and
 * shared words are relied on by the tests that index it. Office files are put together from
 * literal XML parts.
 */
#include "page_corpus.h"

#include <chrono>
#include <string>
#include <vector>

#include "pdf_fixtures.h"
#include "support/temp_dir.h"
#include "workbook_fixtures.h"
#include "zip_writer.h"

namespace vantorel::testing {

namespace {

// One row with one cell, A1. The inline string keeps the text in the sheet itself, so no shared
// string table is needed. The text is not escaped, so it must not hold characters such as < or &.
std::string sheet_with(const std::string& text) {
    return "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + text + "</t></is></c></row>";
}

// One paragraph with a single run; the text goes in unescaped here too.
std::string slide_with(const std::string& text) {
    return "<p:sld><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:sld>";
}

}  // namespace

// Can be called on a folder that exists already, since create_directories accepts that.
void write_probe_documents(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    // Used for pages one and two alike, so ZEBRATHREE can be found on page three alone.
    const std::vector<std::string> filler = {"filler text about the quarterly budget review",
                                             "more filler for the page layout"};
    // The outer list holds the pages and each inner list the lines of a page.
    extract::fixtures::write_text_pdf(
        dir / "digital_multipage.pdf",
        {filler, filler, {"The marked page holds ZEBRATHREE among its words.", "filler closing"}});
    extract::fixtures::write_scanned_pdf(dir / "scanned_twopage.pdf",
                                        {{"A scanned cover page"}, {"Scanned word SCANTWO here"}});
    XlsxBook book;
    // The first sheet's title spans three columns and two rows.
    book.sheets = {{"First", sheet_with("apples"),
                    "<mergeCells count=\"1\"><mergeCell ref=\"A1:C2\"/></mergeCells>"},
                   {"Second", sheet_with("pears")},
                   {"Third", sheet_with("CHERRYSHEET")}};
    write_xlsx(dir / "threesheet.xlsx", book);
    ZipWriter()
        .add("ppt/slides/slide1.xml", slide_with("Opening slide"))
        .add("ppt/slides/slide2.xml", slide_with("Middle slide"))
        .add("ppt/slides/slide3.xml", slide_with("Closing GAMMASLIDE slide"))
        .write(dir / "threeslide.pptx");
}

// Writes 4 probe documents, 3 notes and 1 Word file, 8 in all. A file added here must also raise
// kPageCorpusFiles, or index_page_corpus fails on its count. The overlay test expects "harbour" to
// find exactly lease-notes.txt and itinerary.txt, so keep that word out of the other documents.
void write_page_corpus(const std::filesystem::path& dir) {
    write_probe_documents(dir);
    write_file(dir / "lease-notes.txt",
               "The harbour flat lease ends on 31 March 2027. Notice must be given two months "
               "before.\n");
    write_file(dir / "recipes.md",
               "# Weekday recipes\n\nSoak the beans overnight, then simmer them for an hour.\n");
    // Lies in a subfolder, so the count of 8 is reached only if indexing goes down into folders.
    // Its time is set after the write, because writing would make it recent again.
    write_file(dir / "travel" / "itinerary.txt",
               "Train to Lyon on Friday morning, a walk by the harbour, back on Sunday evening.\n");
    // Changed long ago: a date filter of recent days leaves it out.
    std::filesystem::last_write_time(
        dir / "travel" / "itinerary.txt",
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 5));
    const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
    // The base of the relationship type: with "/officeDocument" added it marks word/document.xml
    // as the main part of the package.
    const std::string r = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    ZipWriter()
        .add("[Content_Types].xml",
             "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
             "<Default Extension=\"rels\" ContentType=\"application/"
             "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
             "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
             "ContentType=\"application/"
             "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>")
        .add("_rels/.rels",
             "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
             "relationships\"><Relationship Id=\"rId1\" Type=\"" +
                 r + "/officeDocument\" Target=\"word/document.xml\"/></Relationships>")
        .add("word/document.xml",
             "<w:document xmlns:w=\"" + w +
                 "\"><w:body><w:p><w:r><w:t>Meeting minutes</w:t>"
                 "</w:r></w:p><w:p><w:r><w:t>The committee chose WORDLARK as the project name."
                 "</w:t></w:r></w:p></w:body></w:document>")
        .write(dir / "minutes.docx");
}

}  // namespace vantorel::testing
