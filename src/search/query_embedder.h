// The narrow interface through which the search engine turns a query into a vector: the text
// embedder for the semantic channel and the image-text embedder for the image channel. The
// adapters here call the model handles on the searching thread or on a worker of the fused
// search (the caller is a task-runtime worker, never the GTK main thread); tests put fakes in
// their place. Implementations must be callable from any thread; the handles serialise use of
// their models themselves.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "ml/clip_embedder.h"
#include "ml/embedder.h"

namespace vantorel::search {

class QueryEmbedder {
  public:
    virtual ~QueryEmbedder() = default;
    // The query's vector, or the model's error.
    virtual Result<std::vector<float>> embed(std::string_view query) const = 0;
};

// The text embedder: the query with the model's query prefix.
class TextQueryEmbedder final : public QueryEmbedder {
  public:
    explicit TextQueryEmbedder(ml::EmbedderHandle handle) : handle_(std::move(handle)) {}
    Result<std::vector<float>> embed(std::string_view query) const override {
        return handle_.embed(query);
    }
    const ml::EmbedderHandle& handle() const { return handle_; }

  private:
    ml::EmbedderHandle handle_;
};

// The image-text embedder's text tower, whose vectors compare with the image store's.
class ClipQueryEmbedder final : public QueryEmbedder {
  public:
    explicit ClipQueryEmbedder(ml::ClipEmbedderHandle handle) : handle_(std::move(handle)) {}
    Result<std::vector<float>> embed(std::string_view query) const override {
        return handle_.embed_text(query);
    }
    const ml::ClipEmbedderHandle& handle() const { return handle_; }

  private:
    ml::ClipEmbedderHandle handle_;
};

}  // namespace vantorel::search
