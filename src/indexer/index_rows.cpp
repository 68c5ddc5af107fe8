/*
 * Turns file names, texts and unreadable paths into the records the index stores, and adds vectors
 * to the text store. The functions keep no state and do not call one another: the row builders
 * work on their arguments alone, while append_unheld edits the store it is given and relies on the
 * caller's lock for the whole check and append.
 */
#include "indexer/index_rows.h"

#include <unordered_set>
#include <utility>

#include "core/unicode_library.h"
#include "extract/chunker.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"

namespace vantorel::indexer {

std::string extension_as_written(std::string_view name) {
    const size_t dot = name.rfind('.');
    // The name "archive.tar.gz" gives "gz", ".profile" gives nothing because its only dot is at
    // position 0, and "name." gives an empty text as well.
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

std::vector<ChunkRecord> chunk_rows(const std::string& text, const std::string& created_at) {
    const extract::ChunkParams params = extract::chunker::default_chunk_params();
    // Stored text is composed (NFC), as queries are, so that an accent written decomposed
    // in the file still matches one typed composed.
    std::vector<extract::ChunkWithLocation> chunks =
        extract::chunker::chunk(to_nfc(text), params.words, params.overlap);
    std::vector<ChunkRecord> rows;
    rows.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        ChunkRecord c;
        c.chunk_index = static_cast<int64_t>(i);
        // Counted before the next line moves the text out of the chunk; the other way round the
        // count would be taken from a moved-from string.
        c.token_count = static_cast<int64_t>(extract::count_words(chunks[i].text));
        c.text = std::move(chunks[i].text);
        c.created_at = created_at;
        c.source_location = std::move(chunks[i].source_location);
        rows.push_back(std::move(c));
    }
    return rows;
}

extract::ExtractedContent unreadable_content(const std::filesystem::path& path,
                                             std::string_view error) {
    extract::ExtractedContent content = extract::name_only(path);
    if (!content.metadata || !content.metadata->is_object()) content.metadata = Json::object();
    (*content.metadata)["error"] = std::string(error);
    return content;
}

Result<size_t> append_unheld(ml::VectorStore& store, std::vector<ml::VectorEntry> entries) {
    if (entries.empty()) return size_t{0};
    VANTOREL_TRY(store.admit(entries));
    std::unordered_set<int64_t> wanted;
    wanted.reserve(entries.size());
    for (const ml::VectorEntry& e : entries) wanted.insert(e.chunk_id);
    // One scan of the store; it stops once every wanted id was seen.
    std::unordered_set<int64_t> held;
    for (const ml::VectorEntry& e : store.entries) {
        if (wanted.contains(e.chunk_id)) {
            held.insert(e.chunk_id);
            if (held.size() == wanted.size()) break;
        }
    }
    size_t appended = 0;
    // With 5 held and entries 5, 7, 7 only the first 7 is appended and the result is 1, because
    // insert also marks each appended id as held.
    for (ml::VectorEntry& e : entries) {
        if (!held.insert(e.chunk_id).second) continue;  // held, or twice in `entries`
        store.entries.push_back(std::move(e));
        ++appended;
    }
    return appended;
}

}  // namespace vantorel::indexer
