// The most-recently-used cache of query embeddings: up to 200 query texts (exact bytes, no
// trimming or case folding) with their vectors, so a repeated query skips the embedder. Owned
// by the search engine and reached only under the engine's lock; not thread-safe by itself.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantorel::search {

class EmbeddingCache {
  public:
    static constexpr size_t kCapacity = 200;

    EmbeddingCache() { map_.reserve(kCapacity); }

    // A copy of the stored vector, and the text becomes the most recently used; nothing when
    // the text is not cached.
    std::optional<std::vector<float>> get(std::string_view text);
    // Stores the vector unless the text is cached already (then the first vector stays and the
    // text becomes the most recently used). A new text beyond the capacity evicts the least
    // recently used one.
    void insert(std::string text, std::vector<float> vector);
    // Drops every entry.
    void clear();

    size_t size() const { return map_.size(); }
    // The cached texts, least recently used first.
    const std::deque<std::string>& order() const { return order_; }

  private:
    void touch(std::string_view text);

    std::deque<std::string> order_;  // least recently used at the front
    std::unordered_map<std::string, std::vector<float>> map_;
};

}  // namespace vantorel::search
