/*
 * Turns a binary PowerPoint presentation into text with one marked section per slide that has
 * text. extract_ppt finds the newest saved edit, read_edits follows the chain of edits back into a
 * map from persist id to stream offset, and slides_from_list uses that map to gather slides in
 * presentation order. When that structure yields nothing, slides_by_scan takes the top-level slide
 * containers in stream order. Both routes collect through collect_text into SlideTexts and end in
 * compose. All record parsing goes through ppt_record_at, which cuts a body to the data around it.
 */
#include "extract/powerpoint97.h"

#include <map>
#include <set>

#include "extract/legacy.h"
#include "extract/location_marker.h"
#include "extract/office.h"
#include "extract/ole2_common.h"
#include "extract/text_codec.h"

namespace vantorel::extract::ole2 {

namespace {

constexpr std::string_view kPptFormat = "ppt";

enum RecordType : uint16_t {
    kDocumentContainer = 1000,
    kSlideContainer = 1006,
    kSlidePersistAtom = 1011,
    kTextCharsAtom = 4000,
    kTextBytesAtom = 4008,
    kSlideListWithText = 4080,
    kUserEditAtom = 4085,
    kPersistDirectoryAtom = 6002,
};

constexpr uint32_t kEncryptedToken = 0xF3D1C4DF;
constexpr size_t kMaxEdits = 64;
constexpr size_t kMaxSlides = 10000;
constexpr size_t kMaxListTexts = 64;
constexpr size_t kMaxSlideTexts = 4096;
constexpr int kMaxDepth = 23;  // the deepest level whose containers are still opened
constexpr size_t kTextBudget = 52428800;

// Little-endian read without a bounds check: callers must first make sure that at + 4 bytes exist.
// The bytes DF C4 D1 F3 give 0xF3D1C4DF.
uint32_t u32(std::string_view b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
}

// Calls f(record) for each record of `data` in order, while it returns true.
template <typename F>
void for_each_record(std::string_view data, F&& f) {
    for (size_t off = 0;;) {
        auto r = ppt_record_at(data, off);
        if (!r || !f(*r)) return;
        off = r->next();
    }
}

// Offsets come from the file itself, so one that lies outside the data or lands on another record
// type gives nothing instead of a misread record.
std::optional<PptRecord> record_of_type(std::string_view data, uint64_t offset, uint16_t type) {
    if (offset > data.size()) return std::nullopt;
    auto r = ppt_record_at(data, static_cast<size_t>(offset));
    if (!r || r->type != type) return std::nullopt;
    return r;
}

// Saves append to the stream, so the last match is the newest one; the walk therefore never stops
// early.
std::optional<PptRecord> last_top_level(std::string_view stream, uint16_t type) {
    std::optional<PptRecord> found;
    for_each_record(stream, [&](const PptRecord& r) {
        if (r.type == type) found = r;
        return true;
    });
    return found;
}

// Both members are filled first come, first kept, which makes the newest edit's values stick
// because the walk starts there.
struct EditChain {
    std::optional<uint32_t> document_ref;
    std::map<uint32_t, uint32_t> persist;  // persist id -> stream offset
};

// Walks the saved edits from the newest; newer persist entries win over older ones.
EditChain read_edits(std::string_view stream, std::optional<uint32_t> start) {
    EditChain chain;
    std::set<uint32_t> visited;
    for (std::optional<uint32_t> at = start; at;) {
        const uint32_t offset = *at;
        at.reset();
        // A chain that points back to an edit already read would loop for ever; the cap also
        // bounds long chains.
        if (visited.count(offset) || visited.size() >= kMaxEdits) break;
        auto edit = record_of_type(stream, offset, kUserEditAtom);
        if (!edit) break;
        visited.insert(offset);
        const std::string_view body = edit->body;
        if (!chain.document_ref && body.size() >= 20) chain.document_ref = u32(body, 16);
        if (body.size() >= 16) {
            auto dir = record_of_type(stream, u32(body, 12), kPersistDirectoryAtom);
            if (dir && dir->body.size() >= 4) {
                const std::string_view d = dir->body;
                for (size_t pos = 0; pos + 4 <= d.size();) {
                    const uint32_t head = u32(d, pos);
                    pos += 4;
                    // The low 20 bits hold the first id, the high 12 the number of offsets that
                    // follow: 0x00300005 means three offsets, for ids 5, 6 and 7.
                    const uint32_t first = head & 0xFFFFF;
                    const uint32_t count = head >> 20;
                    bool fits = true;
                    for (uint32_t k = 0; k < count; ++k, pos += 4) {
                        if (pos + 4 > d.size()) {
                            fits = false;
                            break;
                        }
                        // try_emplace leaves an existing entry alone, so an older edit cannot
                        // replace a newer offset. Entries read before a truncated run stay in the
                        // map.
                        chain.persist.try_emplace(first + k, u32(d, pos));
                    }
                    if (!fits) break;
                }
            }
        }
        // Offset 0 marks the oldest edit and leaves `at` empty, which ends the loop.
        if (body.size() >= 12 && u32(body, 8) != 0) at = u32(body, 8);
    }
    return chain;
}

struct Slides {
    std::vector<SlideTexts> slides;
    size_t budget = kTextBudget;

    // Accounts for a slide's texts; false once the budget is spent.
    bool spend(const SlideTexts& slide) {
        // Reaching the budget exactly also counts as spent. Callers store the slide before they
        // ask, so the one that crosses the limit is kept whole and only later slides are dropped.
        if (slide.bytes >= budget) {
            budget = 0;
            return false;
        }
        budget -= slide.bytes;
        return true;
    }
};

// The slides of the document's slide list in presentation order, or none when the structure
// is not there.
std::optional<Slides> slides_from_list(std::string_view stream, const EditChain& chain) {
    std::optional<PptRecord> document;
    if (chain.document_ref) {
        if (auto it = chain.persist.find(*chain.document_ref); it != chain.persist.end())
            document = record_of_type(stream, it->second, kDocumentContainer);
    }
    // Without a usable reference from the edits, the newest document container in the stream
    // stands in.
    if (!document) document = last_top_level(stream, kDocumentContainer);
    if (!document) return std::nullopt;

    std::optional<PptRecord> list;
    for_each_record(document->body, [&](const PptRecord& r) {
        // Instance 0 is the list of presentation slides; masters and notes use the same record
        // type with other instances. The first match ends the walk.
        if (r.type == kSlideListWithText && r.instance() == 0) list = r;
        return !list;
    });
    if (!list) return std::nullopt;

    struct Entry {
        SlideTexts texts;
        uint32_t persist_ref = 0;
    };
    std::vector<Entry> entries;
    for_each_record(list->body, [&](const PptRecord& r) {
        // A persist atom opens a new slide, and the text records after it belong to that slide
        // until the next atom. Text before the first atom has no owner and is dropped.
        if (r.type == kSlidePersistAtom) {
            if (entries.size() >= kMaxSlides) return false;
            entries.push_back(Entry{{}, r.body.size() >= 4 ? u32(r.body, 0) : 0});
            return true;
        }
        auto text = ppt_text(r);
        if (text && !text->empty() && !entries.empty() &&
            entries.back().texts.texts.size() < kMaxListTexts)
            entries.back().texts.append(std::move(*text));
        return true;
    });
    if (entries.empty()) return std::nullopt;

    Slides out;
    for (Entry& e : entries) {
        // A slide whose container cannot be found keeps its place with the list's texts alone, so
        // the numbers of later slides do not shift.
        if (auto it = chain.persist.find(e.persist_ref); it != chain.persist.end()) {
            if (auto slide = record_of_type(stream, it->second, kSlideContainer))
                collect_text(slide->body, 0, e.texts);
        }
        out.slides.push_back(std::move(e.texts));
        if (!out.spend(out.slides.back())) break;
    }
    return out;
}

// Every top-level slide record in stream order.
Slides slides_by_scan(std::string_view stream) {
    Slides out;
    for_each_record(stream, [&](const PptRecord& r) {
        if (r.type != kSlideContainer) return true;
        SlideTexts slide;
        collect_text(r.body, 0, slide);
        out.slides.push_back(std::move(slide));
        // The push comes first, so the size test counts this slide and the walk stops once
        // kMaxSlides are stored.
        return out.spend(out.slides.back()) && out.slides.size() < kMaxSlides;
    });
    return out;
}

ExtractedContent compose(const std::filesystem::path& path, const Slides& slides) {
    ExtractedContent content;
    for (size_t i = 0; i < slides.slides.size(); ++i) {
        std::string joined;
        for (const std::string& t : slides.slides[i].texts) {
            if (!joined.empty()) joined += '\n';
            joined += t;
        }
        // Blank slides are left out, but the marker uses the position in the list: with text on
        // slides 1 and 3 only, the markers say 1 and 3. slide_count below includes the blank ones.
        if (trim_white_space(joined).empty()) continue;
        if (!content.text.empty()) content.text += "\n\n";
        append_location_marker(content.text, marker_kind::kSlide, static_cast<int64_t>(i + 1));
        content.text += ' ';
        content.text += joined;
    }
    if (content.text.empty()) content.text = name_text(path);
    Json meta = Json::object();
    meta["type"] = "ppt";
    meta["slide_count"] = slides.slides.size();
    meta["extractor_version"] = kExtractorVersion;
    content.metadata = sorted_keys(std::move(meta));
    return content;
}

}  // namespace

std::optional<PptRecord> ppt_record_at(std::string_view data, size_t offset) {
    // Testing the offset first keeps the unsigned subtraction from wrapping around.
    if (offset > data.size() || data.size() - offset < 8) return std::nullopt;
    PptRecord r;
    r.offset = offset;
    r.version_instance = static_cast<uint16_t>(u32(data, offset) & 0xFFFF);
    r.type = static_cast<uint16_t>(u32(data, offset) >> 16);
    const uint32_t length = u32(data, offset + 4);
    // A length beyond the data is cut, not rejected: 500 declared with 100 bytes left gives a body
    // of 100, so a truncated file still yields its text.
    r.body = data.substr(offset + 8, std::min<uint64_t>(length, data.size() - offset - 8));
    return r;
}

// No value means the record is not a text atom, while an empty string means a text atom with
// nothing to show; collect_text opens containers only in the first case.
std::optional<std::string> ppt_text(const PptRecord& record) {
    std::string decoded;
    if (record.type == kTextCharsAtom) {
        decoded = utf16le_lossy(record.body);
    } else if (record.type == kTextBytesAtom) {
        decoded = windows1252_to_utf8(record.body);
    } else {
        return std::nullopt;
    }
    // Control codes are single bytes in UTF-8, so a byte filter sees every one of them.
    std::string out;
    out.reserve(decoded.size());
    for (char ch : decoded) {
        const auto b = static_cast<unsigned char>(ch);
        // Vertical tab and carriage return become line breaks, while a line feed falls through
        // both branches and is dropped, so a CR LF pair gives one break.
        if (b == 0x0B || b == 0x0D) {
            out += '\n';
        } else if (b >= 0x20 || b == 0x09) {
            out += ch;
        }
    }
    return std::string(trim_white_space(out));
}

void SlideTexts::append(std::string text) {
    bytes += text.size();
    // The copy into `seen` has to come before the move, which would leave `text` without its
    // content.
    seen.insert(text);
    texts.push_back(std::move(text));
}

// Works depth first in record order. Texts already in `seen`, including those slides_from_list
// took from the slide list, are skipped, so a title present in both places appears once. The text
// cap is tested at each level, so reaching it deep down also stops the outer walks.
void collect_text(std::string_view data, int depth, SlideTexts& slide) {
    for_each_record(data, [&](const PptRecord& r) {
        if (slide.texts.size() >= kMaxSlideTexts) return false;
        if (auto text = ppt_text(r)) {
            if (!text->empty() && !slide.seen.count(*text)) slide.append(std::move(*text));
        } else if (r.is_container() && depth <= kMaxDepth) {
            collect_text(r.body, depth + 1, slide);
        }
        return true;
    });
}

Result<ExtractedContent> extract_ppt(const std::filesystem::path& path,
                                     const ExtractOptions& options) {
    VANTOREL_ASSIGN_OR_RETURN(std::optional<CompoundFile> file, open(path));
    if (!file) {
        if (disguise(path) == Container::Zip)
            return extract_disguised_ooxml(path, kPptFormat, "pptx", extract_pptx, options);
        return placeholder(path, kPptFormat, kNotCompound);
    }
    const std::optional<std::string> user = read_stream(*file, "/Current User");
    // The token is tested before the document stream is read, so an encrypted presentation gets
    // its own placeholder.
    if (user && user->size() >= 16 && u32(*user, 12) == kEncryptedToken)
        return placeholder(path, kPptFormat, "password-protected presentation");
    const std::optional<std::string> doc = read_stream(*file, "/PowerPoint Document");
    if (!doc) return placeholder(path, kPptFormat, "no PowerPoint Document stream");
    VANTOREL_TRY(options.check());

    std::optional<uint32_t> start;
    // The current-user stream names the newest edit; when it is missing, too short or holds 0, the
    // last edit record in the document stream is used.
    if (user && user->size() >= 20 && u32(*user, 16) != 0) {
        start = u32(*user, 16);
    } else if (auto edit = last_top_level(*doc, kUserEditAtom)) {
        start = static_cast<uint32_t>(edit->offset);
    }
    const EditChain chain = read_edits(*doc, start);
    // An empty chain is no failure here, since slides_from_list can still find the document
    // container by itself.
    if (auto slides = slides_from_list(*doc, chain)) return compose(path, *slides);
    Slides scanned = slides_by_scan(*doc);
    if (scanned.slides.empty()) return placeholder(path, kPptFormat, "no slides found");
    return compose(path, scanned);
}

}  // namespace vantorel::extract::ole2
