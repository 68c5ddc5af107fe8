/*
 * Brings the index up to date for one path: the row and chunks in the database, then the text and
 * image vectors that refer to them. With the path's write lock held, a file passes checks on its
 * type, extension, folder and scope, and after that its size and location decide between an empty
 * row, a name-only row and a full extraction. The row writers share one order: commit the row
 * first, then let `replace_vectors` drop stale vectors and add new ones under the ids the database
 * assigned. An embedding that fails does not undo the committed row.
 */
#include "indexer/single_file_reindex.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "core/file_names.h"
#include "core/logging.h"
#include "core/os_error.h"
#include "core/settings_keys.h"
#include "core/text_case.h"
#include "core/time_format.h"
#include "core/utf8.h"
#include "extract/extracted_content.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"
#include "indexer/content_hash.h"
#include "indexer/index_rows.h"
#include "indexer/path_write_locks.h"
#include "scope/system_exclusions.h"
#include "scope/walk_scope.h"

namespace vantorel::indexer {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSingleFileReindexLogTarget = "app_lib::indexer";
constexpr auto kExtractionSlice = std::chrono::milliseconds(200);

// The defaults of a host filled in once per call.
struct Host {
    std::shared_ptr<const Clock> clock;
    // Only a reference: the caller's ReindexHost must outlive this object.
    const ReindexHost& given;
    // Points at the caller's OCR or at `system_ocr` below. In the second case a copied Host would
    // still point into the one it was copied from, so hand it on by reference, as the functions
    // here do.
    const ImageOcr* ocr = nullptr;
    ImageOcr system_ocr;
    DiagnosticSink diagnostics;

    explicit Host(const ReindexHost& h) : clock(h.clock ? h.clock : system_clock()), given(h) {
        if (h.ocr) {
            ocr = &h.ocr;
        } else {
            system_ocr = system_image_ocr();
            ocr = &system_ocr;
        }
        diagnostics = h.diagnostics ? h.diagnostics : stderr_diagnostics();
    }
};

TimePoint modification_time(const struct stat& st) {
    return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Holds `path` in the host's write locks, or in a set of its own when the host has none.
class HeldPath {
  public:
    HeldPath(const ReindexHost& host, const std::string& path)
        : own_(host.write_locks ? nullptr : std::make_unique<PathWriteLocks>()),
          guard_(host.write_locks ? *host.write_locks : *own_, path) {}

  private:
    // Must stay declared before `guard_`: members are built in this order and destroyed in
    // reverse, so the set exists when the guard locks it and is still there when the guard lets
    // go. A set made here is known to this call alone; calls exclude each other only through a
    // shared `write_locks`.
    std::unique_ptr<PathWriteLocks> own_;
    PathWriteLocks::Guard guard_;
};

// A name without an extension is never disabled, and a setting that is unset or cannot be read
// disables nothing, so the file goes on to be indexed.
bool extension_disabled(const Database& db, const std::string& file_name) {
    const std::string extension = scope::lower_extension(file_name);
    if (extension.empty()) return false;
    auto stored = db.get_setting(settings::kDisabledExtensions);
    if (!stored || !*stored) return false;
    const scope::ExtensionSet disabled =
        scope::extension_set(settings::read_disabled_extensions(*stored));
    return disabled.contains(extension);
}

// The file's chunk ids in chunk order, read back after the commit.
std::vector<ChunkRecord> stored_chunks(const Database& db, int64_t file_id) {
    auto chunks = db.get_chunks_by_file(file_id);
    // A failed read looks like a file without chunks: `replace_vectors` then embeds nothing, and
    // the committed row stays without text vectors.
    return chunks ? std::move(chunks).value() : std::vector<ChunkRecord>{};
}

// After a committed write of `new_id`: the vectors of the replaced row and any left under the
// new id go (text store, then image store), then the new chunks are embedded with no lock held
// and appended. Returns the number of text vectors appended.
void replace_vectors(const Database& db, const ml::SharedVectorStore& vector_store,
                     const TextEmbedder* embedder, const ImageReindexDeps* image,
                     std::optional<int64_t> old_id, int64_t new_id, bool has_chunks,
                     std::optional<std::vector<float>> image_vector) {
    {
        // Each store is locked in a block of its own, so the two locks are not held together here
        // and need no order between them.
        auto store = vector_store.lock();
        if (old_id) store->remove_file(*old_id);
        store->remove_file(new_id);
    }
    // Runs for files of every kind and also when no new image vector came, so an image vector from
    // an earlier indexing does not outlive its row. Without `image` the image store is left alone.
    if (image != nullptr) {
        auto store = image->clip_vector_store.lock();
        if (old_id) store->remove_file(*old_id);
        store->remove_file(new_id);
    }
    if (embedder != nullptr && has_chunks) {
        // The chunks are read back because a vector entry needs the chunk id, which the rows
        // handed to the insert did not carry back.
        std::vector<ChunkRecord> chunks = stored_chunks(db, new_id);
        std::vector<std::string> texts;
        texts.reserve(chunks.size());
        for (const ChunkRecord& c : chunks) texts.push_back(c.text);
        if (!texts.empty()) {
            // A failed embedding leaves the chunks to the text-vector heal.
            if (auto vectors = embedder->embed_texts(std::span<const std::string>(texts));
                vectors) {
                std::vector<ml::VectorEntry> entries;
                // Vector i belongs to chunk i, because `texts` was filled in the order of
                // `chunks`. The shorter list ends the loop: five chunks with three vectors give
                // three entries, and the last two chunks get none.
                for (size_t i = 0; i < chunks.size() && i < vectors->size(); ++i)
                    entries.push_back({chunks[i].id, new_id, std::move((*vectors)[i])});
                if (auto added = append_unheld(*vector_store.lock(), std::move(entries)); !added) {
                    // Left to the text-vector heal, which re-embeds a store of another width.
                    VLOG_WARN(kSingleFileReindexLogTarget,
                              "Watcher: text vectors of {} chunk(s) not stored: {}", texts.size(),
                              added.error().message());
                }
            } else {
                VLOG_DEBUG(kSingleFileReindexLogTarget,
                           "Watcher: embedding of {} chunk(s) failed: {}", texts.size(),
                           vectors.error().message());
            }
        }
    }
    if (image != nullptr && image_vector) {
        std::vector<ml::VectorEntry> entry;
        // An image vector belongs to the file and not to a chunk, hence chunk id 0; `remove_file`
        // still finds it by the file id.
        entry.push_back({0, new_id, std::move(*image_vector)});
        if (Status st = image->clip_vector_store.lock()->append(std::move(entry)); !st)
            VLOG_WARN(kSingleFileReindexLogTarget, "Watcher: image vector not stored: {}",
                      st.error().message());
    }
}

// Fills the fields the row writers have in common; the chunk count, content hash and metadata are
// left for the caller to set where they apply. An unknown modification time is stored as the
// indexing time.
FileRecord base_record(const std::string& path, uint64_t size,
                       const std::optional<TimePoint>& modified, const std::string& indexed_at) {
    FileRecord record;
    record.path = path;
    record.filename = file_name_text(fs::path(path));
    record.extension = extension_as_written(record.filename);
    record.size_bytes = static_cast<int64_t>(size);
    record.modified_at = modified ? format_rfc3339(*modified) : indexed_at;
    record.indexed_at = indexed_at;
    return record;
}

// The row of a file without indexable text: zero chunks, no hash, the file's current size and
// times, so that a later sweep of the unchanged file passes over it (its indexing time is past
// the file's). A row the file had (`old`) loses its chunks and vectors.
Status write_empty_row(const std::string& path, const std::optional<FileRecord>& old, uint64_t size,
                       const std::optional<TimePoint>& modified,
                       std::optional<std::string> metadata, const Database& db,
                       const ml::SharedVectorStore& vector_store, const ImageReindexDeps* image,
                       const Host& host) {
    FileRecord record = base_record(path, size, modified, format_rfc3339(host.clock->now()));
    record.metadata_json = std::move(metadata);
    // A failed insert returns here, before any vector is touched.
    VANTOREL_ASSIGN_OR_RETURN(int64_t new_id, db.insert_file_with_chunks(record, {}));
    std::optional<int64_t> old_id;
    if (old) old_id = old->id;
    // With no embedder, no chunks and no image vector this call only removes: the vectors under
    // the old id and any under the new one.
    replace_vectors(db, vector_store, nullptr, image, old_id, new_id, false, std::nullopt);
    VLOG_DEBUG(kSingleFileReindexLogTarget,
               "Watcher: {} has no indexable text; it is indexed without chunks", log_escape(path));
    return {};
}

// The row of a new file whose extraction failed: its name-only chunk and the reason in the
// metadata.
Status write_unreadable_row(const std::string& path, uint64_t size,
                            const std::optional<TimePoint>& modified, std::string_view failure,
                            const Database& db, const ml::SharedVectorStore& vector_store,
                            const TextEmbedder* embedder, const ImageReindexDeps* image,
                            const Host& host) {
    extract::ExtractedContent content = unreadable_content(fs::path(path), failure);
    // One timestamp serves the row and its chunks.
    const std::string indexed_at = format_rfc3339(host.clock->now());
    std::vector<ChunkRecord> rows = chunk_rows(content.text, indexed_at);
    FileRecord record = base_record(path, size, modified, indexed_at);
    record.chunk_count = static_cast<int64_t>(rows.size());
    record.metadata_json = dump_json(extract::sorted_keys(std::move(*content.metadata)));
    VANTOREL_ASSIGN_OR_RETURN(int64_t new_id, db.insert_file_with_chunks(record, rows));
    // There is no old id to clear because the caller comes here only when it found no row for the
    // path. The name-only chunk is embedded like ordinary text.
    replace_vectors(db, vector_store, embedder, image, std::nullopt, new_id, !rows.empty(),
                    std::nullopt);
    VLOG_DEBUG(kSingleFileReindexLogTarget, "Watcher: {} cannot be read; indexed by name only",
               log_escape(path));
    return {};
}

// The name-only write with the path already held.
Status write_name_only_held(const std::string& path, uint64_t size,
                            const std::optional<TimePoint>& modified, const Database& db,
                            const ml::SharedVectorStore& vector_store, const TextEmbedder* embedder,
                            const ImageReindexDeps* image, const Host& host) {
    // The hash is built from size and modification time, so the file need not be opened to tell
    // whether it changed.
    const std::string hash = name_only_hash(size, modified);
    std::optional<FileRecord> old;
    // A failed lookup and a missing row both leave `old` empty.
    if (auto found = db.get_file_by_path(path); found) old = std::move(found).value();
    // An equal hash means this size and time were already written, so the row and its vectors stay
    // as they are. A row with another hash or none, such as one holding extracted text, is
    // replaced by the name-only row.
    if (old && old->content_hash == hash) return {};

    extract::ExtractedContent content = extract::name_only(fs::path(path));
    const std::string indexed_at = format_rfc3339(host.clock->now());
    FileRecord record = base_record(path, size, modified, indexed_at);
    record.content_hash = hash;
    record.chunk_count = 1;
    if (content.metadata) record.metadata_json = dump_json(extract::sorted_keys(*content.metadata));
    ChunkRecord chunk;
    chunk.chunk_index = 0;
    chunk.token_count = static_cast<int64_t>(extract::count_words(content.text));
    chunk.text = std::move(content.text);
    chunk.created_at = indexed_at;
    VANTOREL_ASSIGN_OR_RETURN(int64_t new_id, db.insert_file_with_chunks(record, {chunk}));

    std::optional<int64_t> old_id;
    if (old) old_id = old->id;
    // The single chunk always exists here, so `has_chunks` is fixed to true; the vectors of a
    // replaced full-text row go with its old id.
    replace_vectors(db, vector_store, embedder, image, old_id, new_id, true, std::nullopt);
    VLOG_DEBUG(kSingleFileReindexLogTarget, "Watcher: wrote name-only row for {} (never opened)",
               log_escape(path));
    return {};
}

}  // namespace

// Takes the path's lock and leaves the work to `write_name_only_held`, which `reindex_single_file`
// calls directly because it already holds the path. The file is not looked at: size and time are
// the caller's, and none of the folder, scope or extension checks below are made.
Status write_name_only_file(const std::string& path, uint64_t size,
                            const std::optional<TimePoint>& modified, const Database& db,
                            const ml::SharedVectorStore& vector_store, const TextEmbedder* embedder,
                            const ImageReindexDeps* image, const ReindexHost& host) {
    const HeldPath held(host, path);
    return write_name_only_held(path, size, modified, db, vector_store, embedder, image,
                                Host(host));
}

// A skipped file returns success and keeps whatever row it had. Errors come from the stat, the
// folder lookup, a database write or a failed extraction. The checks that need only the path, the
// stat result and the database come first, so that a file ruled out by them is never opened.
Status reindex_single_file(const std::string& path, const Database& db,
                           const ml::SharedVectorStore& vector_store, const TextEmbedder* embedder,
                           const ImageReindexDeps* image, TaskRuntime& runtime,
                           const ReindexHost& given) {
    // Taken before the stat and the row lookup, so that a second call for the same path, waiting
    // on a shared lock set, sees the file and row as they are after the first call finished.
    const HeldPath held(given, path);
    const Host host(given);
    const std::string shown = log_escape(path);

    // The path itself, links not followed: a link planted in a watched folder could otherwise
    // index a file outside it or in an excluded place.
    struct stat st {};
    // A file that has vanished ends here with the system's error; its row is not removed.
    if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) {
        VLOG_DEBUG(kSingleFileReindexLogTarget, "Watcher: {} is not a regular file — skipped",
                   shown);
        return {};
    }
    const fs::path fs_path(path);
    const std::string name = file_name_text(fs_path);
    const std::string extension = extension_as_written(name);

    if (extension_disabled(db, name)) {
        VLOG_DEBUG(kSingleFileReindexLogTarget, "Watcher: skipping disabled extension {}", shown);
        return {};
    }

    // Only files of an indexed folder are indexed, so a late event of a removed folder writes
    // nothing.
    auto owned = db.folder_for_path(path);
    if (!owned) return std::move(owned).error().context("reading the folder of " + shown);
    const std::optional<FolderOwner>& owner = *owned;
    if (!owner) {
        VLOG_DEBUG(kSingleFileReindexLogTarget, "Watcher: {} lies in no indexed folder — skipped",
                   shown);
        return {};
    }
    const scope::WalkScope scope = scope::walk_scope_from_stored(owner->scope);
    const scope::WalkHost walk_host =
        given.walk_host ? *given.walk_host : scope::WalkHost::current();
    // The system exclusions count only for a whole-PC scope; under any other scope a file in such
    // a place is still indexed. The private-path check that follows applies to every scope.
    if (scope == scope::WalkScope::WholePc &&
        scope::is_system_excluded(owner->path, fs_path, walk_host.user_names, walk_host.home)) {
        VLOG_DEBUG(kSingleFileReindexLogTarget,
                   "Watcher: {} is inside a system-excluded folder of {} — skipped", shown,
                   log_escape(owner->path));
        return {};
    }
    if (scope::is_private_path(owner->path, path, false)) {
        VLOG_DEBUG(kSingleFileReindexLogTarget, "Watcher: {} is a private file — skipped", shown);
        return {};
    }

    // A negative size becomes 0 and takes the empty-file branch; cast directly, it would turn into
    // a huge number.
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const std::optional<TimePoint> modified = modification_time(st);
    std::optional<FileRecord> old;
    // Whether a row was found steers the later branches: an empty or oversized file, a failed
    // extraction and an image without enrichment are each handled differently for a new file and a
    // known one.
    if (auto found = db.get_file_by_path(path); found) old = std::move(found).value();

    // Both limits are inclusive: sizes 1 and kMaxReindexBytes go on, 0 and kMaxReindexBytes + 1
    // stop here. As this precedes the name-only branch, an empty or oversized file on another
    // volume gets no name-only row either.
    if (size < 1 || size > kMaxReindexBytes) {
        // An empty or oversized file is never opened; a row it had loses its text.
        if (!old) return {};
        // The file was not read, so there is no new metadata and the old row's is carried over.
        return write_empty_row(path, old, size, modified, old->metadata_json, db, vector_store,
                               image, host);
    }

    // Has to come before the extraction, which opens the file. In a scope other than Picked, files
    // below a volume root and dataless files are indexed by name alone; in a picked folder they
    // are extracted in full.
    if (scope != scope::WalkScope::Picked &&
        (scope::is_below_volume_root(path, walk_host.volume_roots) || walk_host.is_dataless(st)))
        return write_name_only_held(path, size, modified, db, vector_store, embedder, image, host);

    const bool is_image = is_image_extension(to_lower(extension));
    // Going on without the enrichment tools would replace a row that may hold a caption or OCR
    // text with a poorer one, so the image is left as it is.
    if (is_image && image == nullptr) {
        VLOG_DEBUG(kSingleFileReindexLogTarget,
                   "Watcher: skipping image {} (no enrichment deps; existing index preserved)",
                   log_escape(name));
        return {};
    }

    const Extractor extractor = given.extractor ? given.extractor : system_extractor();
    BoundedExtraction extraction =
        extract_bounded(runtime, extractor, fs_path, given.extraction_limit, kExtractionSlice);
    std::optional<std::string> failure;
    switch (extraction.end) {
        case BoundedExtraction::End::Content:
            break;
        case BoundedExtraction::End::TimedOut:
        case BoundedExtraction::End::Stopped:
            // A stop is reported in the same words as a timeout. The cast drops fractions of a
            // second: a limit of 1500 ms reads "1s".
            failure = fmt::format(
                "Extraction timed out after {}s",
                std::chrono::duration_cast<std::chrono::seconds>(given.extraction_limit).count());
            break;
        case BoundedExtraction::End::TaskFailed:
            failure = fmt::format("Extraction task panicked: {}", extraction.failure);
            break;
        case BoundedExtraction::End::Failed:
            failure = extraction.failure;
            break;
    }
    if (failure) {
        // A row the file had is kept as it is. A new file gets a row by its name with the
        // reason, so that it stays findable and a sweep that finds it unchanged passes over
        // it. The caller hears of the error either way.
        if (!old)
            VANTOREL_TRY(write_unreadable_row(path, size, modified, *failure, db, vector_store,
                                              embedder, image, host));
        // If writing the row for a new file failed, that error has already been returned in place
        // of this one. The reason is passed as an argument, not as the format, so braces in it are
        // printed as they stand.
        return make_error("{}", *failure);
    }

    std::string text;
    std::optional<std::string> metadata_text;
    std::optional<std::vector<float>> image_vector;
    if (!is_image) {
        text = std::move(extraction.content.text);
        if (extraction.content.metadata)
            metadata_text =
                dump_json(extract::sorted_keys(std::move(*extraction.content.metadata)));
    } else {
        // Missing metadata, or metadata that is not an object, is replaced by an empty object, so
        // that `enrich_image` is handed an object either way.
        Json metadata = extraction.content.metadata && extraction.content.metadata->is_object()
                            ? std::move(*extraction.content.metadata)
                            : Json::object();
        EnrichImageTools tools;
        // The captioner and embedder are borrowed; the handles in `image` own them and must
        // outlive the use of `tools`. Captioning takes both the `caption_inline` switch and a
        // captioner: with one loaded but the switch off, no caption is asked for.
        tools.captioner = image->captioner.get();
        tools.caption_switch = image->caption_inline && image->captioner != nullptr;
        tools.image_embedder = image->clip_embedder.get();
        tools.ocr = *host.ocr;
        tools.diagnostics = host.diagnostics;
        ImageEnrichment enriched =
            enrich_image(runtime, fs_path, name, extraction.content.text, metadata, tools);
        // OCR text of white space alone, such as " \n", counts as none. With no caption and no
        // vector either, a known image keeps its row; any one of the three is enough to replace
        // it.
        const bool has_ocr =
            enriched.ocr_text && !extract::trim_white_space(*enriched.ocr_text).empty();
        // A new image is indexed by its record and name alone, so that the next sweep passes
        // over it instead of running its OCR again.
        if (!enriched.caption && !has_ocr && !enriched.vector && old) {
            VLOG_DEBUG(kSingleFileReindexLogTarget,
                       "Watcher: image {} produced no enrichment — keeping existing index",
                       log_escape(name));
            return {};
        }
        text = std::move(enriched.text);
        metadata_text = dump_json(extract::sorted_keys(std::move(metadata)));
        image_vector = std::move(enriched.vector);
    }

    // Blank text takes the same path as no text, but the metadata just extracted is stored, unlike
    // in the size branch above, which has only the old row's.
    if (extract::trim_white_space(text).empty())
        return write_empty_row(path, old, size, modified, std::move(metadata_text), db,
                               vector_store, image, host);

    const std::string indexed_at = format_rfc3339(host.clock->now());
    std::vector<ChunkRecord> rows = chunk_rows(text, indexed_at);
    // Size and modification time are those of the stat made before the extraction, while the
    // indexing time was read after it.
    FileRecord record = base_record(path, size, modified, indexed_at);
    record.chunk_count = static_cast<int64_t>(rows.size());
    record.metadata_json = std::move(metadata_text);
    // Committed before the vectors change, because they are stored under the ids this insert
    // assigns. If it fails, the old row's vectors have not been touched.
    VANTOREL_ASSIGN_OR_RETURN(int64_t new_id, db.insert_file_with_chunks(record, rows));

    std::optional<int64_t> old_id;
    if (old) old_id = old->id;
    // Passing the old id along is what clears the vectors of the replaced row. For a file other
    // than an image `image_vector` is empty, so nothing is added to the image store.
    replace_vectors(db, vector_store, embedder, image, old_id, new_id, !rows.empty(),
                    std::move(image_vector));
    VLOG_DEBUG(kSingleFileReindexLogTarget, "Watcher: reindexed {} ({} chunks)", shown,
               rows.size());
    return {};
}

}  // namespace vantorel::indexer
