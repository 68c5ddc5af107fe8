// Read-only access to a ZIP archive (libzip underneath): entry lookup by exact name or index and
// entry streams whose decompressed bytes are charged to one budget shared by the whole archive,
// so that no archive can make its readers decompress more than that budget. A `ZipArchive` and
// the entries opened from it belong to one thread at a time; entries keep the archive alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace vantorel::extract {

// Bytes of one entry that `read_zip_entry_capped` reads at most; the rest is left unread.
inline constexpr uint64_t kMaxZipEntryTextBytes = 104'857'600;
// Decompressed bytes that all entries of one archive may yield together. Reading past it is
// an error for that archive: it stops decompression bombs (many large entries, overlapping
// entries, a tiny file that inflates without end) long before memory or time run out.
inline constexpr uint64_t kDefaultZipExpansionBudget = 1ull << 30;

struct ZipLimits {
    uint64_t expansion_budget = kDefaultZipExpansionBudget;
};

class ZipEntry;

class ZipArchive {
  public:
    // Opens `path` read-only with open_input_file: the error is the operating system's ("No
    // such file or directory (os error 2)"); a folder is refused the same way, and anything
    // else that is not a regular file with "not a regular file: {path}".
    static Result<UniqueFd> open_file(const std::filesystem::path& path);
    // Reads the central directory of an opened file; takes the descriptor. The error is the
    // ZIP reader's message ("Not a zip archive", ...), for callers to put in their context.
    static Result<ZipArchive> from_fd(UniqueFd fd, ZipLimits limits = {});
    // Both steps; an I/O error and a ZIP error are then told apart only by their text.
    static Result<ZipArchive> open(const std::filesystem::path& path, ZipLimits limits = {});

    // Number of entries in central-directory order.
    uint64_t size() const;
    // Entry name (UTF-8; CP437 names are converted); empty when the index is out of range.
    std::string name(uint64_t index) const;
    // Index of the first entry with exactly this (case-sensitive) name.
    std::optional<uint64_t> find(std::string_view name) const;

    // Opens an entry for reading. Fails for a missing index, an encrypted entry or an
    // unsupported compression method: the entry "cannot be opened".
    Result<ZipEntry> open_entry(uint64_t index) const;
    Result<ZipEntry> open_entry(std::string_view name) const;

    // Decompressed bytes still allowed for this archive; once a read has gone past them, every
    // further read fails and `budget_exhausted` is true.
    uint64_t budget_left() const;
    bool budget_exhausted() const;

    struct State;  // the open archive and its budget; defined in the source file

  private:
    explicit ZipArchive(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// A readable stream of one entry's decompressed bytes. Move-only.
class ZipEntry {
  public:
    ZipEntry(ZipEntry&&) noexcept;
    ZipEntry& operator=(ZipEntry&&) noexcept;
    ~ZipEntry();

    const std::string& name() const { return name_; }
    // Reads up to `size` bytes; 0 at the end of the entry. Every byte read is charged to the
    // archive's budget: once it is spent, the read fails. Other failures carry the ZIP
    // reader's message (a CRC mismatch, a damaged stream).
    Result<size_t> read(char* out, size_t size);

  private:
    friend class ZipArchive;
    struct Handle;
    ZipEntry(std::shared_ptr<ZipArchive::State> archive, std::unique_ptr<Handle> handle,
             std::string name);
    std::shared_ptr<ZipArchive::State> archive_;
    std::unique_ptr<Handle> handle_;
    std::string name_;
};

// Reads `entry` to its end, but never more than `kMaxZipEntryTextBytes` (the rest is silently
// left unread), decodes the bytes as UTF-8 with U+FFFD for every invalid sequence (a character
// cut by the limit included) and appends them to `out`. On a read error `out` is unchanged.
Status read_zip_entry_capped(ZipEntry& entry, std::string& out);

// The same text, handed to `sink` piece by piece while the entry is inflated, so that no copy
// of the whole entry is kept: each piece is valid UTF-8 and no character is split between two
// pieces. On a read error the pieces already handed on stay handed on.
Status read_zip_entry_text(ZipEntry& entry, const std::function<void(std::string_view)>& sink);

// Reads an entry's raw bytes, at most `max_bytes` of them; more is an error, not a truncation.
Result<std::string> read_zip_entry_bounded(ZipEntry& entry, uint64_t max_bytes);

}  // namespace vantorel::extract
