// The post-processors of a tokenizer.json file ("post_processor"): they add the model's
// special tokens around one text or a pair (template, BERT and RoBERTa layouts), set type
// ids, and trim byte-level offsets. Immutable after parsing; safe from any thread.
#pragma once

#include <memory>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "ml/tokenizer/encoding.h"

namespace vantorel::ml {

class PostProcessor {
  public:
    virtual ~PostProcessor() = default;
    // How many special tokens processing adds to one text or a pair.
    virtual size_t added_tokens(bool pair) const = 0;
    // Rewrites the encodings of a text (and its pair) into the parts that are joined, in
    // order, to make the final encoding.
    virtual void process(std::vector<Encoding>& parts, bool add_special_tokens) const = 0;
};

Result<std::unique_ptr<const PostProcessor>> parse_post_processor(const Json& j);

}  // namespace vantorel::ml
