/*
 * Turns a file list into numbered tables in a single constructor pass, then answers lookups by
 * indexing them. Each file shrinks to three numbers (name, folder, last path segment), and text
 * seen for the first time goes into one buffer as an offset and a length. Arrays that describe the
 * same item grow in step, so one number reads them all. The accessors do no range check: a number
 * must come from this same table.
 */
#include "search/file_name_table.h"

#include <algorithm>
#include <unordered_map>

#include "core/text_case.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/byte_bits.h"
#include "search/tokenize.h"

namespace vantorel::search {

namespace {

struct PairHash {
    size_t operator()(const std::pair<uint32_t, uint32_t>& p) const {
        // Both halves fit side by side, so different pairs give different 64-bit keys: (1, 2)
        // becomes 0x100000002 and (2, 1) becomes 0x200000001.
        return std::hash<uint64_t>()((uint64_t{p.first} << 32) | p.second);
    }
};

}  // namespace

FileNameTable::FileNameTable(const std::vector<FileRecord>& files) {
    // Lower-casing is the costly part: done over the pool, then the texts are interned in
    // order on this thread. A name is interned as stored, since its tokens depend on its case.
    std::vector<std::string> paths(files.size());
    // Each index writes only its own string in the pre-sized vector, so the workers need no lock.
    ml::parallel_for(static_cast<int64_t>(files.size()), 1024, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            std::string& p = paths[static_cast<size_t>(i)];
            append_lower(p, files[static_cast<size_t>(i)].path);
            std::replace(p.begin(), p.end(), '\\', '/');
        }
    });

    // Texts gather in `text`; views are taken into bytes_ at the end, once it no longer grows.
    std::string text;
    std::vector<std::pair<uint64_t, uint32_t>> token_spans;     // per name token
    std::vector<std::pair<uint64_t, uint32_t>> distinct_spans;  // per distinct token
    std::unordered_map<std::string, uint32_t> distinct;
    auto append = [&](std::string_view s) {
        std::pair<uint64_t, uint32_t> span{text.size(), static_cast<uint32_t>(s.size())};
        text.append(s);
        return span;
    };
    // Keys view the caller's records, which outlast this constructor-local map.
    std::unordered_map<std::string_view, uint32_t> names;
    // Keys view `paths`, which lives until the end.
    std::unordered_map<std::string_view, uint32_t> segments;
    // Keyed by parent number and segment number, so "a/src" and "b/src" share the segment "src"
    // but are two folders.
    std::unordered_map<std::pair<uint32_t, uint32_t>, uint32_t, PairHash> folders;
    auto segment_id = [&](std::string_view s) {
        // The current size is the next free number; try_emplace ignores it when the segment is
        // already known.
        auto [it, fresh] = segments.try_emplace(s, static_cast<uint32_t>(segment_starts_.size()));
        if (fresh) {
            segment_starts_.push_back(append(s));
            segment_bits_.push_back(byte_bits(s));
        }
        return it->second;
    };

    files_.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        File f;
        // "README.md" and "readme.md" get separate numbers although their lowered texts are equal.
        auto [name_it, fresh] =
            names.try_emplace(files[i].filename, static_cast<uint32_t>(name_starts_.size()));
        if (fresh) {
            const std::string lowered = to_lower(files[i].filename);
            name_starts_.push_back(append(lowered));
            name_bits_.push_back(byte_bits(lowered));
            // Start of this name's run in the token lists. The count is the growth since then, so
            // a name without tokens gets an empty run.
            const uint32_t first = static_cast<uint32_t>(token_spans.size());
            for (std::string& t : tokenize_filename(files[i].filename)) {
                auto [token_it, added] =
                    distinct.try_emplace(std::move(t), static_cast<uint32_t>(distinct.size()));
                // Reads the text from the map key, because `t` has been moved from when the token
                // was new.
                if (added) distinct_spans.push_back(append(token_it->first));
                // A repeated token is listed again at each occurrence, keeping the order of the
                // name. token_spans and token_ids_ grow together, so one (first, count) pair
                // serves both.
                token_spans.push_back(distinct_spans[token_it->second]);
                token_ids_.push_back(token_it->second);
            }
            name_tokens_.emplace_back(first, static_cast<uint32_t>(token_spans.size()) - first);
        }
        f.name = name_it->second;

        const std::string_view path = paths[i];
        const size_t last = path.rfind('/');
        // A path that ends in "/" has an empty last segment, which is interned like any other.
        f.segment = segment_id(last == std::string_view::npos ? path : path.substr(last + 1));
        f.folder = kNone;
        if (last != std::string_view::npos) {
            size_t begin = 0;
            // Walks the folders from the root, each step using the folder just found as the
            // parent. For "src/ui/a.cpp", `last` is 6: "src" is found under kNone, then "ui" under
            // "src", and the slash at 6 ends the loop. A leading "/" gives an empty first segment,
            // which lower_path needs to restore it.
            while (true) {
                const size_t slash = path.find('/', begin);
                const uint32_t seg = segment_id(path.substr(begin, slash - begin));
                auto [it, added] =
                    folders.try_emplace({f.folder, seg}, static_cast<uint32_t>(folders_.size()));
                // A parent is added before the walk reaches its child, which gives folders() its
                // parents-first order.
                if (added) folders_.push_back({f.folder, seg});
                f.folder = it->second;
                if (slash == last) break;
                begin = slash + 1;
            }
        }
        files_.push_back(f);
    }
    bytes_.assign(text.begin(), text.end());
    tokens_.reserve(token_spans.size());
    for (const auto& [offset, length] : token_spans) {
        tokens_.push_back(view(offset, length));
    }
    distinct_tokens_.reserve(distinct_spans.size());
    for (const auto& [offset, length] : distinct_spans) {
        distinct_tokens_.push_back(view(offset, length));
    }
}

std::string_view FileNameTable::lower_name(uint32_t name) const {
    const auto [offset, length] = name_starts_[name];
    return view(offset, length);
}

std::span<const std::string_view> FileNameTable::tokens(uint32_t name) const {
    const auto [first, count] = name_tokens_[name];
    return std::span<const std::string_view>(tokens_).subspan(first, count);
}

// Uses the same range as tokens(), so entry k here is the number of entry k there.
std::span<const uint32_t> FileNameTable::token_ids(uint32_t name) const {
    const auto [first, count] = name_tokens_[name];
    return std::span<const uint32_t>(token_ids_).subspan(first, count);
}

std::string_view FileNameTable::segment(uint32_t id) const {
    const auto [offset, length] = segment_starts_[id];
    return view(offset, length);
}

std::string FileNameTable::lower_path(size_t i) const {
    std::vector<std::string_view> parts{segment(files_[i].segment)};
    // Climbs from the innermost folder to the root, so the parts come out in reverse.
    for (uint32_t d = files_[i].folder; d != kNone; d = folders_[d].parent) {
        parts.push_back(segment(folders_[d].segment));
    }
    std::string out;
    // Counts down with an unsigned index: the test comes before the decrement, so k stops cleanly
    // at 0. Parts "a.cpp", "ui", "src" become "src/ui/a.cpp", with no slash after the last.
    for (size_t k = parts.size(); k-- > 0;) {
        out += parts[k];
        if (k > 0) out += '/';
    }
    return out;
}

size_t FileNameTable::memory_bytes() const {
    // sizeof does not evaluate its operand, so the [0] is fine on an empty table. The table object
    // itself is not counted.
    return bytes_.capacity() + name_starts_.capacity() * sizeof(name_starts_[0]) +
           name_bits_.capacity() * sizeof(uint64_t) + segment_bits_.capacity() * sizeof(uint64_t) +
           name_tokens_.capacity() * sizeof(name_tokens_[0]) +
           tokens_.capacity() * sizeof(tokens_[0]) + token_ids_.capacity() * sizeof(token_ids_[0]) +
           distinct_tokens_.capacity() * sizeof(distinct_tokens_[0]) +
           segment_starts_.capacity() * sizeof(segment_starts_[0]) +
           folders_.capacity() * sizeof(Folder) + files_.capacity() * sizeof(File);
}

}  // namespace vantorel::search
