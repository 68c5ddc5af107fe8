// Pieces every index writer shares: a file name's extension as written, the chunk rows of a
// text, and appending text vectors without giving a chunk a second one. Free functions; the
// append runs while the caller holds the text store's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "ml/vector_store.h"

namespace vantorel::indexer {

// The part of a file name after its last ".", as written; empty without one and for a name
// whose only "." is its first character.
std::string extension_as_written(std::string_view name);

// The text cut by the default chunk window and overlap into rows 0, 1, 2, ... with their
// word counts, locations and `created_at`; file ids and row ids are left 0.
std::vector<ChunkRecord> chunk_rows(const std::string& text, const std::string& created_at);

// Appends the entries whose chunk id `store` does not hold yet, in order, and returns how
// many it appended. A chunk embedded by two writers at once thus keeps one vector.
size_t append_unheld(ml::VectorStore& store, std::vector<ml::VectorEntry> entries);

}  // namespace vantorel::indexer
