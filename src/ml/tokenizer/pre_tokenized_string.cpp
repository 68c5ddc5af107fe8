/*
 * Moves cut text into splits with no tokens yet, so later stages still process them.
 */
#include "ml/tokenizer/pre_tokenized_string.h"

namespace vantorel::ml {

std::vector<Split> as_splits(std::vector<NormalizedString> parts) {
    std::vector<Split> out;
    out.reserve(parts.size());
    for (auto& p : parts) out.push_back({std::move(p), {}});
    return out;
}

}  // namespace vantorel::ml
