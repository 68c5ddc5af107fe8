/*
 * Each insertion, eviction and clear changes both the deque and the map, so the two hold the same
 * texts; a use only reorders the deque, by a linear search.
 */
#include "search/embedding_cache.h"

#include <algorithm>
#include <utility>

namespace vantorel::search {

void EmbeddingCache::touch(std::string_view text) {
    auto it = std::find(order_.begin(), order_.end(), text);
    if (it == order_.end()) return;
    std::string key = std::move(*it);
    order_.erase(it);
    order_.push_back(std::move(key));
}

std::optional<std::vector<float>> EmbeddingCache::get(std::string_view text) {
    auto it = map_.find(std::string(text));
    if (it == map_.end()) return std::nullopt;
    touch(text);
    return it->second;
}

void EmbeddingCache::insert(std::string text, std::vector<float> vector) {
    if (map_.contains(text)) {
        touch(text);
        return;
    }
    if (order_.size() >= kCapacity) {
        // The map entry goes first because its key is read from the front string, which
        // `pop_front` destroys.
        map_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(text);
    map_.emplace(std::move(text), std::move(vector));
}

void EmbeddingCache::clear() {
    order_.clear();
    map_.clear();
}

}  // namespace vantorel::search
