#include "search/row_snapshots.h"

#include "ml/tokenizer/unicode_text.h"

namespace vantorel::search {

std::span<const uint32_t> FileList::with_extension(std::string_view lowered) const {
    std::call_once(extensions_once_, [this] {
        for (size_t i = 0; i < size(); ++i) {
            by_extension_[ml::text::lower((*this)[i].extension)].push_back(
                static_cast<uint32_t>(i));
        }
    });
    auto it = by_extension_.find(std::string(lowered));
    return it == by_extension_.end() ? std::span<const uint32_t>() : it->second;
}

}  // namespace vantorel::search
