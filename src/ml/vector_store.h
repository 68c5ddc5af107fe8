// The in-memory index of embedding vectors that semantic and image search run over, and its
// encrypted file ("VNE1", a zero byte, then the AES-256-GCM blob of the plaintext form under
// the database key). Searches are brute-force cosine similarity over every entry, spread over
// the cores. The store has no lock of its own: its owner keeps it behind one lock and every
// call here, like the callers' direct edits of `entries`, runs while that lock is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/file_system.h"
#include "core/page_buffer.h"
#include "core/result.h"
#include "security/database_key.h"

namespace vantorel::ml {

struct VectorEntry {
    int64_t chunk_id = 0;  // the chunk row's id; 0 in the image store
    int64_t file_id = 0;   // the file row's id: the key of filters, removal and lookup
    std::vector<float> vector;
};

struct VectorHit {
    int64_t chunk_id = 0;
    int64_t file_id = 0;
    float score = 0.0f;
    bool operator==(const VectorHit&) const = default;
};

inline constexpr uint64_t kTextVectorDimension = 384;
inline constexpr uint64_t kImageVectorDimension = 512;
inline constexpr std::string_view kTextVectorFile = "vectors.bin";
inline constexpr std::string_view kImageVectorFile = "clip_vectors.bin";

class VectorStore {
  public:
    explicit VectorStore(uint64_t dimension = kTextVectorDimension) : dimension(dimension) {}

    // In insertion order: the order breaks ties between equal scores. Writers add vectors
    // through `append` (or check a batch with `admit` before adding it themselves), so that
    // the store holds vectors of one width only; the store never deduplicates.
    std::vector<VectorEntry> entries;
    // The width of the stored vectors and the length a query must have. An empty store takes
    // the width of the first batch admitted.
    uint64_t dimension;
    // Grows each time the store is emptied because another model replaces the one that made
    // its vectors. A writer that read the store under an older epoch holds vectors of the old
    // model and must not add them.
    uint64_t epoch = 0;

    // Whether a batch may be added: every vector of it has one width, and that width is the
    // store's (an empty store takes it). A refused batch is logged with both widths and
    // nothing of it may be stored. An empty batch is admitted and changes nothing.
    Status admit(std::span<const VectorEntry> batch);
    // `admit`, then the batch is appended in order.
    Status append(std::vector<VectorEntry> batch);

    // Hits best first: cosine similarity, equal scores in store order, NaN scores last.
    // With a filter only entries of those files take part (an empty set gives nothing).
    // A query of the wrong length gives nothing and logs an error once per store.
    std::vector<VectorHit> search_filtered(std::span<const float> query, size_t top_k,
                                           const std::unordered_set<int64_t>* file_filter) const;
    // The same without a filter, skipping the entries of `exclude_file`; a wrong query length
    // gives nothing without a log.
    std::vector<VectorHit> search_by_vector(std::span<const float> query, size_t top_k,
                                            std::optional<int64_t> exclude_file) const;

    // Drops every entry of these files, keeping the order of the rest, and releases spare
    // capacity. An empty list does nothing.
    void remove_by_file_ids(std::span<const int64_t> file_ids);
    // Drops the entries of one file, keeping order and capacity (before re-adding its vectors).
    void remove_file(int64_t file_id);
    // The entries of one file in store order.
    std::vector<const VectorEntry*> get_vectors_by_file(int64_t file_id) const;

    // The plaintext form: u64 count, per entry i64 chunk_id, i64 file_id, u64 length and the
    // f32 components, then u64 dimension; little-endian, no padding.
    std::string serialize() const;
    // The size of that form, and the form written to `out`, which holds serialized_size() bytes.
    size_t serialized_size() const;
    void serialize_to(char* out) const;
    // Reads the plaintext form; counts are checked against the bytes that remain before
    // anything is allocated. Bytes after the dimension are ignored.
    static Result<VectorStore> deserialize(std::string_view bytes);

    // Reads an encrypted vector file. A file without the encrypted header is refused here;
    // only `open_vector_store` migrates the old plaintext form, once.
    static Result<VectorStore> load(const std::filesystem::path& path, const DatabaseKey& key);
    // Writes the encrypted file (fresh nonce) through a temporary sibling renamed into place;
    // an empty store is written too. A failed save leaves the previous file as it was.
    Status save(const std::filesystem::path& path, const DatabaseKey& key,
                const FileSystem& fs = FileSystem::real()) const;

    // Makes the store's width that of its entries, for a store read from a file that an older
    // writer left inconsistent: a recorded width that differs from the entries' gives way to
    // theirs, and of entries of several widths only those of the most common width are kept
    // (the text-vector heal embeds the others' chunks again). Both are logged. The opening
    // below and every reader that searches a loaded store call it.
    void keep_one_width();

  private:
    // The query-width error has been logged for this store; guarded by the owner's lock.
    mutable bool warned_width_ = false;
};

// The bytes of a vector file made from a store: the header, room for the nonce, the store's
// plaintext form and room for the tag, in one buffer that is sealed where it lies, so a save
// holds one copy of the store's bytes besides the store. Made while the store's lock is held;
// written after it is released. Move-only; one thread at a time.
class VectorFileImage {
  public:
    static Result<VectorFileImage> of(const VectorStore& store);
    size_t entry_count() const { return entries_; }
    // Encrypts under `key` (fresh nonce) and replaces `path` with the file through a temporary
    // sibling; the image is spent. Logs "Saved encrypted vector store: ...".
    Status write(const std::filesystem::path& path, const DatabaseKey& key,
                 const FileSystem& fs = FileSystem::real()) &&;

  private:
    VectorFileImage(PageBuffer bytes, size_t entries)
        : bytes_(std::move(bytes)), entries_(entries) {}
    PageBuffer bytes_;
    size_t entries_ = 0;
};

// Opens a store at start-up. A missing file gives an empty store of `dimension`; a file's
// store keeps one width (`keep_one_width`). A file that
// cannot be read as a store is moved aside to "<name>.unreadable-<unix ms>" (so no later save
// overwrites what might still be recovered) and an empty store is returned. A file in the old
// unencrypted form is read only while "<name>.sealed" is absent, then saved encrypted at once;
// the marker is made as soon as the file is known to be encrypted (or absent), so a plaintext
// file put in place later is never trusted.
// Logs "Loaded vector store: N vectors", or why the file was set aside.
VectorStore open_vector_store(const std::filesystem::path& path, uint64_t dimension,
                              const DatabaseKey& key);

// The same, telling the caller what happened instead of logging it (the start-up has its own
// lines): the store, whether it came from the file, and why a file was set aside.
struct OpenedVectorStore {
    VectorStore store;
    bool from_file = false;
    std::optional<std::string> failure;
};
OpenedVectorStore open_vector_store_reporting(const std::filesystem::path& path, uint64_t dimension,
                                              const DatabaseKey& key);

}  // namespace vantorel::ml
