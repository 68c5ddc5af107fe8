// The search benchmarks' corpus: the chunks.jsonl (one chunk per line with its path, index and
// text), queries.txt and manifest.json that tools/fixtures/make_search_corpus.py writes.
#pragma once

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/records.h"

namespace vantorel::bench {

// Ids are 1-based positions: chunks[k].id is k + 1, and a chunk's file_id f stands for paths[f -
// 1], so reordering or erasing entries in either vector breaks the mapping.
struct Corpus {
    std::vector<ChunkRecord> chunks;
    std::vector<std::string> paths;  // file id i + 1 is paths[i]
    uint64_t text_bytes = 0;
    Json manifest;
};

// On nullopt `error` holds the reason; on success it is left untouched. An empty line counts as a
// line that is not JSON, so a blank one in the middle fails the load.
inline std::optional<Corpus> load_corpus(const std::string& folder, std::string& error) {
    std::ifstream in(folder + "/chunks.jsonl");
    if (!in) {
        error = folder + "/chunks.jsonl cannot be read";
        return std::nullopt;
    }
    Corpus c;
    std::map<std::string, int64_t> file_ids;
    for (std::string line; std::getline(in, line);) {
        // The `false` turns parse exceptions off, so a malformed line comes back as a discarded
        // value instead of throwing.
        auto row = nlohmann::json::parse(line, nullptr, false);
        if (row.is_discarded()) {
            error = "chunks.jsonl holds a line that is not JSON";
            return std::nullopt;
        }
        ChunkRecord r;
        r.id = static_cast<int64_t>(c.chunks.size() + 1);
        // The size is read before the insert, so ids start at 1. A known path keeps its first id:
        // a, b, a gives 1, 2, 1, with paths a, b.
        auto [it, added] = file_ids.emplace(row["path"].get<std::string>(),
                                            static_cast<int64_t>(file_ids.size() + 1));
        if (added) c.paths.push_back(it->first);
        r.file_id = it->second;
        r.chunk_index = row["chunk_index"].get<int64_t>();
        r.text = row["text"].get<std::string>();
        c.text_bytes += r.text.size();
        c.chunks.push_back(std::move(r));
    }
    std::ifstream manifest(folder + "/manifest.json");
    std::string text((std::istreambuf_iterator<char>(manifest)), std::istreambuf_iterator<char>());
    auto parsed = parse_json(text);
    // Text that does not parse leaves a null manifest and the load still succeeds.
    c.manifest = parsed.ok() ? *parsed : Json(nullptr);
    return c;
}

// The corpus's queries, one a line; empty lines skipped.
inline std::vector<std::string> load_queries(const std::string& folder) {
    std::ifstream in(folder + "/queries.txt");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

}  // namespace vantorel::bench
