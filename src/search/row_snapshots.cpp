/*
 * Builds a file list's lookups by extension and by junk status when they are first needed. The
 * extension index and the junk flags are each filled once and then read without a lock, whereas
 * the id sets for lists of extensions form a small cache under a mutex. `prepare` runs the
 * one-time work ahead of searches.
 */
#include "search/row_snapshots.h"

#include <algorithm>

#include "core/text_case.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/type_weights.h"

namespace vantorel::search {

namespace {

// Files judged per part when the junk flags are prepared.
constexpr int64_t kJunkFilesPerPart = 4096;

}  // namespace

void FileList::index_extensions() const {
    std::call_once(extensions_once_, [this] {
        for (size_t i = 0; i < size(); ++i) {
            ExtensionFiles& files = by_extension_[to_lower((*this)[i].extension)];
            // Both vectors grow together, so position and id at the same index describe the same
            // file.
            files.positions.push_back(static_cast<uint32_t>(i));
            files.ids.push_back((*this)[i].id);
        }
    });
}

std::shared_ptr<const FileList::IdSet> FileList::ids_with_extensions(
    std::span<const std::string> lowered) const {
    // Sorted and without repeats, the list can be compared directly with the kept ones, so "pdf,
    // doc" and "doc, pdf, pdf" share a set.
    std::vector<std::string> types(lowered.begin(), lowered.end());
    std::sort(types.begin(), types.end());
    types.erase(std::unique(types.begin(), types.end()), types.end());
    {
        std::lock_guard<std::mutex> lock(id_sets_mutex_);
        for (size_t i = 0; i < id_sets_.size(); ++i) {
            if (id_sets_[i].types != types) continue;
            // Moves the found set to the back, as the most recently used: asking for A in A, B, C
            // leaves B, C, A.
            std::rotate(id_sets_.begin() + static_cast<std::ptrdiff_t>(i),
                        id_sets_.begin() + static_cast<std::ptrdiff_t>(i) + 1, id_sets_.end());
            return id_sets_.back().ids;
        }
    }

    // Built outside the lock: two threads may both build a new list's set, and keep one each.
    auto ids = std::make_shared<IdSet>();
    // Most entries of a scan belong to files that are not allowed: a sparse table answers
    // those from an empty bucket.
    ids->max_load_factor(0.25f);
    size_t count = 0;
    for (const std::string& type : types) count += ids_with_extension(type).size();
    // Reserving after the load factor is set lets the table be sized for it, which avoids
    // rehashing during the inserts.
    ids->reserve(count);
    for (const std::string& type : types) {
        const std::span<const int64_t> of_type = ids_with_extension(type);
        ids->insert(of_type.begin(), of_type.end());
    }

    std::lock_guard<std::mutex> lock(id_sets_mutex_);
    // Starts with the new set, so room is made before it is added. In a list of 100 files with
    // sets of 60 and 30 ids, a new one of 40 makes 130; dropping the oldest leaves 70. Readers
    // still holding a dropped set keep it alive through their pointer.
    size_t kept = ids->size();
    for (const KeptIdSet& k : id_sets_) kept += k.ids->size();
    while (!id_sets_.empty() && (id_sets_.size() >= kKeptIdSets || kept > size())) {
        kept -= id_sets_.front().ids->size();
        id_sets_.erase(id_sets_.begin());
    }
    id_sets_.push_back({std::move(types), ids});
    return ids;
}

void FileList::mark_junk() const {
    std::call_once(junk_once_, [this] {
        // Sized before the parallel part, so threads write to separate bytes and the storage does
        // not move.
        junk_.resize(size());
        ml::parallel_for(
            static_cast<int64_t>(size()), kJunkFilesPerPart, [this](int64_t begin, int64_t end) {
                for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
                    const FileRecord& f = (*this)[i];
                    junk_[i] = is_junk_file(f.path, f.filename) ? 1 : 0;
                }
            });
    });
}

bool FileList::is_junk(const FileRecord& file) const {
    mark_junk();
    // The row's index comes from its address, so `file` must be a reference into this list; a copy
    // of the row would give a meaningless index.
    return junk_[static_cast<size_t>(&file - records().data())] != 0;
}

void FileList::prepare() const {
    name_table();
    index_extensions();
    mark_junk();
}

const FileList::ExtensionFiles* FileList::extension_files(std::string_view lowered) const {
    index_extensions();
    auto it = by_extension_.find(std::string(lowered));
    // The pointer stays valid for the list's life, since the map does not change once it is built.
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
