#include "extract/office.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "extract/location_marker.h"
#include "extract/markup_walk.h"
#include "extract/zip_archive.h"

namespace vantorel::extract {

namespace {

Result<ZipArchive> open_document(const std::filesystem::path& path, ZipLimits limits,
                                 std::string_view failure) {
    VANTOREL_ASSIGN_OR_RETURN(UniqueFd fd, ZipArchive::open_file(path));
    auto zip = ZipArchive::from_fd(std::move(fd), limits);
    if (!zip.ok()) return std::move(zip).error().context(failure);
    return zip;
}

// The text of a named entry; none when the entry is missing or cannot be opened (encrypted,
// unsupported method). A read error inside the entry is an error.
Result<std::optional<std::string>> read_optional_entry(const ZipArchive& zip,
                                                       std::string_view name) {
    auto index = zip.find(name);
    if (!index) return std::optional<std::string>();
    auto entry = zip.open_entry(*index);
    if (!entry.ok()) return std::optional<std::string>();
    std::string text;
    VANTOREL_TRY(read_zip_entry_capped(*entry, text));
    return std::optional<std::string>(std::move(text));
}

// A signed 64-bit decimal with an optional sign and nothing else.
std::optional<int64_t> parse_i64(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Walks a named entry while it is inflated, so that the entry itself is never held whole;
// false when the entry is missing or cannot be opened. A read error inside it is an error.
Result<bool> walk_entry(const ZipArchive& zip, std::string_view name,
                        const std::function<void(std::string_view)>& walk) {
    auto index = zip.find(name);
    if (!index) return false;
    auto entry = zip.open_entry(*index);
    if (!entry.ok()) return false;
    VANTOREL_TRY(read_zip_entry_text(*entry, walk));
    return true;
}

// The walk of an opened entry; the error is the entry's read error.
Result<std::string> walk_text(ZipEntry& entry) {
    MarkupWalk walk;
    VANTOREL_TRY(read_zip_entry_text(entry, [&walk](std::string_view xml) { walk.markup(xml); }));
    return std::move(walk).finish();
}

// The document text with a section marker where each "<w:sectPr" stands (the split is textual
// and also meets "<w:sectPrChange"); the markers pass the walk as character data. Fed in
// pieces of whole characters: the end of a piece that could begin the split text waits for
// the next piece.
class SectionMarkedWalk {
  public:
    void feed(std::string_view xml) {
        pending_.append(xml);
        const std::string_view s = pending_;
        size_t from = 0;
        for (size_t at = s.find(kSection); at != std::string_view::npos;
             at = s.find(kSection, at + 1)) {
            walk_.markup(s.substr(from, at - from));
            walk_.character_data(" " + location_marker("section", ++section_) + " ");
            from = at;
        }
        // A found "<w:sectPr" lies wholly before `keep`, so it is never found twice.
        size_t keep = std::max(from, s.size() - std::min(s.size(), kSection.size() - 1));
        while (keep > from && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
        walk_.markup(s.substr(from, keep - from));
        pending_.erase(0, keep);
    }

    std::string finish() && {
        walk_.markup(pending_);
        return std::move(walk_).finish();
    }

  private:
    static constexpr std::string_view kSection = "<w:sectPr";
    MarkupWalk walk_;
    std::string pending_;  // the tail of the last piece, not yet walked
    int64_t section_ = 0;
};

}  // namespace

Result<ExtractedContent> extract_docx(const std::filesystem::path& path,
                                      const ExtractOptions& options) {
    return extract_docx(path, options, ZipLimits{});
}

Result<ExtractedContent> extract_docx(const std::filesystem::path& path,
                                      const ExtractOptions& options, ZipLimits limits) {
    VANTOREL_ASSIGN_OR_RETURN(ZipArchive zip,
                              open_document(path, limits, "Failed to open DOCX as ZIP"));
    ExtractedContent out;
    SectionMarkedWalk document;
    VANTOREL_ASSIGN_OR_RETURN(
        bool found, walk_entry(zip, "word/document.xml",
                               [&document](std::string_view xml) { document.feed(xml); }));
    VANTOREL_TRY(options.check());
    if (found) out.text = std::move(document).finish();

    std::optional<int64_t> words;
    VANTOREL_ASSIGN_OR_RETURN(auto app, read_optional_entry(zip, "docProps/app.xml"));
    if (app) {
        if (auto value = extract_xml_tag_value(*app, "Words")) words = parse_i64(*value);
    }
    std::optional<std::string> author;
    VANTOREL_ASSIGN_OR_RETURN(auto core, read_optional_entry(zip, "docProps/core.xml"));
    if (core) author = extract_xml_tag_value(*core, "dc:creator");

    Json meta = Json::object();
    if (author) meta["author"] = *author;
    meta["type"] = "docx";
    if (words) meta["word_count"] = *words;
    out.metadata = sorted_keys(std::move(meta));
    return out;
}

Result<ExtractedContent> extract_pptx(const std::filesystem::path& path,
                                      const ExtractOptions& options) {
    return extract_pptx(path, options, ZipLimits{});
}

Result<ExtractedContent> extract_pptx(const std::filesystem::path& path,
                                      const ExtractOptions& options, ZipLimits limits) {
    VANTOREL_ASSIGN_OR_RETURN(ZipArchive zip,
                              open_document(path, limits, "Failed to open PPTX as ZIP"));
    ExtractedContent out;
    int64_t slides = 0;
    // Slides are taken by part name, slide1, slide2, ..., up to the first gap.
    for (int64_t n = 1;; ++n) {
        VANTOREL_TRY(options.check());
        auto index = zip.find("ppt/slides/slide" + std::to_string(n) + ".xml");
        if (!index) break;
        auto entry = zip.open_entry(*index);
        if (!entry.ok()) break;
        VANTOREL_ASSIGN_OR_RETURN(std::string text, walk_text(*entry));
        slides = n;
        if (text.empty()) continue;
        if (!out.text.empty()) out.text += "\n\n";
        out.text += location_marker("slide", n);
        out.text += ' ';
        out.text += text;
    }
    out.metadata = sorted_keys(
        Json{{"extractor_version", kExtractorVersion}, {"slide_count", slides}, {"type", "pptx"}});
    return out;
}

Result<ExtractedContent> extract_odt(const std::filesystem::path& path,
                                     const ExtractOptions& options) {
    return extract_odt(path, options, ZipLimits{});
}

Result<ExtractedContent> extract_odt(const std::filesystem::path& path,
                                     const ExtractOptions& options, ZipLimits limits) {
    VANTOREL_ASSIGN_OR_RETURN(ZipArchive zip,
                              open_document(path, limits, "Failed to open ODF as ZIP"));
    ExtractedContent out;
    MarkupWalk content;
    VANTOREL_ASSIGN_OR_RETURN(
        bool found,
        walk_entry(zip, "content.xml", [&content](std::string_view xml) { content.markup(xml); }));
    VANTOREL_TRY(options.check());
    if (found) out.text = std::move(content).finish();
    out.metadata = Json{{"type", "odf"}};
    return out;
}

Result<ExtractedContent> extract_epub(const std::filesystem::path& path,
                                      const ExtractOptions& options) {
    return extract_epub(path, options, ZipLimits{});
}

Result<ExtractedContent> extract_epub(const std::filesystem::path& path,
                                      const ExtractOptions& options, ZipLimits limits) {
    VANTOREL_ASSIGN_OR_RETURN(ZipArchive zip,
                              open_document(path, limits, "Failed to open EPUB as ZIP"));
    ExtractedContent out;
    int64_t chapters = 0;
    // Chapters in stored order; the package document and its spine are not consulted.
    for (uint64_t i = 0; i < zip.size(); ++i) {
        std::string name = zip.name(i);
        auto ends_with = [&](std::string_view s) { return name.ends_with(s); };
        if (!ends_with(".html") && !ends_with(".xhtml") && !ends_with(".htm")) continue;
        VANTOREL_TRY(options.check());
        auto entry = zip.open_entry(i);
        if (!entry.ok()) continue;
        auto text = walk_text(*entry);
        if (!text.ok()) {
            // A damaged chapter is skipped, but a spent budget means a hostile archive.
            if (zip.budget_exhausted()) return std::move(text).error();
            continue;
        }
        if (text->empty()) continue;
        if (!out.text.empty()) out.text += "\n\n";
        out.text += location_marker("chapter", ++chapters);
        out.text += ' ';
        out.text += *text;
    }
    out.metadata = sorted_keys(Json{{"chapter_count", chapters}, {"type", "epub"}});
    return out;
}

}  // namespace vantorel::extract
