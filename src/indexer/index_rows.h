// Pieces every index writer shares: a file name's extension as written, the chunk rows of a
// text, and appending text vectors without giving a chunk a second one. Free functions; the
// append runs while the caller holds the text store's lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "extract/extracted_content.h"
#include "ml/vector_store.h"

namespace vantorel::indexer {

// The part of a file name after its last ".", as written; empty without one and for a name
// whose only "." is its first character.
std::string extension_as_written(std::string_view name);

// The text cut by the default chunk window and overlap into rows 0, 1, 2, ... with their
// word counts, locations and `created_at`; file ids and row ids are left 0.
std::vector<ChunkRecord> chunk_rows(const std::string& text, const std::string& created_at);

// What a file that cannot be read is indexed as: its name-only record with the reason under
// "error" in the metadata, so that the file stays findable by its name and folder and its row
// says why it has no text.
extract::ExtractedContent unreadable_content(const std::filesystem::path& path,
                                             std::string_view error);

// Appends the entries whose chunk id `store` does not hold yet, in order, and returns how
// many it appended. A chunk embedded by two writers at once thus keeps one vector. A batch
// the store does not admit (another width than its vectors') is refused whole, with the
// store's error naming both widths.
Result<size_t> append_unheld(ml::VectorStore& store, std::vector<ml::VectorEntry> entries);

}  // namespace vantorel::indexer
