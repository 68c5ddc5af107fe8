#include "search/file_name_table.h"

#include <algorithm>

#include "ml/tensor/compute_pool.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/tokenize.h"

namespace vantorel::search {

namespace {

std::string_view view(const std::string& bytes, uint32_t offset, uint32_t length) {
    return std::string_view(bytes).substr(offset, length);
}

}  // namespace

FileNameTable::FileNameTable(const std::vector<FileRecord>& files) : size_(files.size()) {
    const size_t count = (files.size() + kBlockMask) >> kBlockShift;
    blocks_.resize(count);
    ml::parallel_for(static_cast<int64_t>(count), 1, [&](int64_t begin, int64_t end) {
        for (int64_t b = begin; b < end; ++b) {
            const size_t first = static_cast<size_t>(b) << kBlockShift;
            const size_t n = std::min(files.size() - first, kBlockMask + 1);
            build_block(std::span(files).subspan(first, n), blocks_[static_cast<size_t>(b)]);
        }
    });
}

void FileNameTable::build_block(std::span<const FileRecord> files, Block& out) {
    out.entries.reserve(files.size());
    auto append = [&](std::string_view s) {
        Span span{static_cast<uint32_t>(out.bytes.size()), static_cast<uint32_t>(s.size())};
        out.bytes.append(s);
        return span;
    };
    std::string lowered;
    for (const FileRecord& file : files) {
        Entry e;
        lowered.clear();
        ml::text::append_lower(lowered, file.filename);
        e.name = append(lowered);
        lowered.clear();
        ml::text::append_lower(lowered, file.path);
        std::replace(lowered.begin(), lowered.end(), '\\', '/');
        e.path = append(lowered);
        e.first_token = static_cast<uint32_t>(out.tokens.size());
        for (const std::string& t : tokenize_filename(file.filename))
            out.tokens.push_back(append(t));
        e.token_count = static_cast<uint32_t>(out.tokens.size() - e.first_token);
        out.entries.push_back(e);
    }
    out.bytes.shrink_to_fit();
    out.tokens.shrink_to_fit();
}

std::string_view FileNameTable::lower_name(size_t i) const {
    const Entry& e = entry(i);
    return view(block(i).bytes, e.name.offset, e.name.length);
}

std::string_view FileNameTable::lower_path(size_t i) const {
    const Entry& e = entry(i);
    return view(block(i).bytes, e.path.offset, e.path.length);
}

std::string_view FileNameTable::token(size_t i, size_t k) const {
    const Block& b = block(i);
    const Span s = b.tokens[b.entries[i & kBlockMask].first_token + k];
    return view(b.bytes, s.offset, s.length);
}

size_t FileNameTable::memory_bytes() const {
    size_t total = blocks_.capacity() * sizeof(Block);
    for (const Block& b : blocks_) {
        total += b.bytes.capacity() + b.entries.capacity() * sizeof(Entry) +
                 b.tokens.capacity() * sizeof(Span);
    }
    return total;
}

}  // namespace vantorel::search
