#include "search/row_snapshots.h"

#include "ml/tokenizer/unicode_text.h"

namespace vantorel::search {

void FileList::index_extensions() const {
    std::call_once(extensions_once_, [this] {
        for (size_t i = 0; i < size(); ++i) {
            ExtensionFiles& files = by_extension_[ml::text::lower((*this)[i].extension)];
            files.positions.push_back(static_cast<uint32_t>(i));
            files.ids.push_back((*this)[i].id);
        }
    });
}

void FileList::prepare() const {
    name_table();
    index_extensions();
}

const FileList::ExtensionFiles* FileList::extension_files(std::string_view lowered) const {
    index_extensions();
    auto it = by_extension_.find(std::string(lowered));
    return it == by_extension_.end() ? nullptr : &it->second;
}

std::span<const uint32_t> FileList::with_extension(std::string_view lowered) const {
    const ExtensionFiles* files = extension_files(lowered);
    return files == nullptr ? std::span<const uint32_t>() : files->positions;
}

std::span<const int64_t> FileList::ids_with_extension(std::string_view lowered) const {
    const ExtensionFiles* files = extension_files(lowered);
    return files == nullptr ? std::span<const int64_t>() : files->ids;
}

}  // namespace vantorel::search
