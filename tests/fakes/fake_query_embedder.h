// A query embedder for search tests: answers from a table of texts, else a fixed vector, or
// fails with a given message; counts its calls. Safe to call from several threads; configure
// it before sharing it.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/query_embedder.h"

namespace vantorel::testing {

class FakeQueryEmbedder final : public search::QueryEmbedder {
  public:
    explicit FakeQueryEmbedder(std::vector<float> fallback = {1.0f, 0.0f, 0.0f})
        : fallback_(std::move(fallback)) {}

    // The vector for one text.
    void answer(std::string text, std::vector<float> vector) {
        table_[std::move(text)] = std::move(vector);
    }
    // Every later call fails with this message.
    void fail_with(std::string message) { failure_ = std::move(message); }

    Result<std::vector<float>> embed(std::string_view query) const override {
        calls_.fetch_add(1);
        if (failure_) return Error(*failure_);
        auto it = table_.find(std::string(query));
        return it != table_.end() ? it->second : fallback_;
    }

    int calls() const { return calls_.load(); }

  private:
    std::vector<float> fallback_;
    std::map<std::string, std::vector<float>> table_;
    std::optional<std::string> failure_;
    mutable std::atomic<int> calls_{0};
};

}  // namespace vantorel::testing
