#include "extract/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "core/shared_library.h"
#include "extract/input_file.h"
#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

// libzip is loaded on the first archive rather than linked, so that a process start that opens
// no office document or archive does not map and relocate it and its compressors.
constexpr const char* kZipLibraryName = "libzip.so.4";

#define VANTOREL_ZIP_SYMBOLS(X) \
    X(zip_fdopen)               \
    X(zip_discard)              \
    X(zip_fclose)               \
    X(zip_error_init_with_code) \
    X(zip_error_strerror)       \
    X(zip_error_fini)           \
    X(zip_get_num_entries)      \
    X(zip_get_name)             \
    X(zip_name_locate)          \
    X(zip_fopen_index)          \
    X(zip_get_error)            \
    X(zip_error_clear)          \
    X(zip_fread)                \
    X(zip_file_get_error)

// Loaded once for the process and never unloaded; the error says why when it cannot be.
VANTOREL_LIBRARY_ON_FIRST_USE(ZipApi, zip_loaded, kZipLibraryName, VANTOREL_ZIP_SYMBOLS)

// The bound library, once zip_loaded() has succeeded (an archive exists only then).
const ZipApi& zip() {
    return *zip_loaded();
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip().zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip().zip_fclose(f); }
};

std::string zip_error_text(int code) {
    zip_error_t err;
    zip().zip_error_init_with_code(&err, code);
    std::string text = zip().zip_error_strerror(&err);
    zip().zip_error_fini(&err);
    return text;
}

std::string zip_error_text(zip_error_t* err) {
    return zip().zip_error_strerror(err);
}

}  // namespace

struct ZipArchive::State {
    std::unique_ptr<zip_t, ZipCloser> zip;
    uint64_t budget_left = 0;
    uint64_t budget = 0;
    bool exhausted = false;
};

struct ZipEntry::Handle {
    std::unique_ptr<zip_file_t, ZipFileCloser> file;
};

Result<UniqueFd> ZipArchive::open_file(const std::filesystem::path& path) {
    VANTOREL_ASSIGN_OR_RETURN(RegularFile file, open_input_file(path));
    return std::move(file.fd);
}

Result<ZipArchive> ZipArchive::from_fd(UniqueFd fd, ZipLimits limits) {
    VANTOREL_TRY(zip_loaded());
    int code = 0;
    // zip_fdopen takes the descriptor only when it succeeds.
    zip_t* z = zip().zip_fdopen(fd.get(), ZIP_RDONLY, &code);
    if (z == nullptr) return Error(zip_error_text(code));
    fd.release();
    auto state = std::make_shared<State>();
    state->zip.reset(z);
    state->budget = limits.expansion_budget;
    state->budget_left = limits.expansion_budget;
    return ZipArchive(std::move(state));
}

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path, ZipLimits limits) {
    VANTOREL_ASSIGN_OR_RETURN(UniqueFd fd, open_file(path));
    return from_fd(std::move(fd), limits);
}

uint64_t ZipArchive::size() const {
    zip_int64_t n = zip().zip_get_num_entries(state_->zip.get(), 0);
    return n < 0 ? 0 : static_cast<uint64_t>(n);
}

std::string ZipArchive::name(uint64_t index) const {
    const char* n = zip().zip_get_name(state_->zip.get(), index, ZIP_FL_ENC_GUESS);
    return n == nullptr ? std::string() : std::string(n);
}

std::optional<uint64_t> ZipArchive::find(std::string_view name) const {
    std::string key(name);
    zip_int64_t i = zip().zip_name_locate(state_->zip.get(), key.c_str(), ZIP_FL_ENC_GUESS);
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
}

Result<ZipEntry> ZipArchive::open_entry(uint64_t index) const {
    zip_file_t* f = zip().zip_fopen_index(state_->zip.get(), index, 0);
    if (f == nullptr) {
        std::string why = zip_error_text(zip().zip_get_error(state_->zip.get()));
        zip().zip_error_clear(state_->zip.get());
        return make_error("cannot open entry {}: {}", index, why);
    }
    auto handle = std::make_unique<ZipEntry::Handle>();
    handle->file.reset(f);
    return ZipEntry(state_, std::move(handle), name(index));
}

Result<ZipEntry> ZipArchive::open_entry(std::string_view name) const {
    auto index = find(name);
    if (!index) return make_error("no entry named {}", name);
    return open_entry(*index);
}

uint64_t ZipArchive::budget_left() const {
    return state_->budget_left;
}
bool ZipArchive::budget_exhausted() const {
    return state_->exhausted;
}

ZipEntry::ZipEntry(std::shared_ptr<ZipArchive::State> archive, std::unique_ptr<Handle> handle,
                   std::string name)
    : archive_(std::move(archive)), handle_(std::move(handle)), name_(std::move(name)) {}
ZipEntry::ZipEntry(ZipEntry&&) noexcept = default;
ZipEntry& ZipEntry::operator=(ZipEntry&&) noexcept = default;
// The entry handle closes before the archive it came from (members die in reverse order).
ZipEntry::~ZipEntry() = default;

Result<size_t> ZipEntry::read(char* out, size_t size) {
    if (size == 0) return size_t{0};
    if (archive_->exhausted) {
        return make_error("archive expands beyond {} bytes (entry {})", archive_->budget, name_);
    }
    uint64_t& left = archive_->budget_left;
    // One byte past the budget is asked for so that an archive that stays exactly within its
    // budget still reads cleanly to its end.
    uint64_t want = std::min<uint64_t>(size, left + 1);
    zip_int64_t n = zip().zip_fread(handle_->file.get(), out, want);
    if (n < 0) {
        return make_error("cannot read entry {}: {}", name_,
                          zip_error_text(zip().zip_file_get_error(handle_->file.get())));
    }
    auto got = static_cast<uint64_t>(n);
    if (got > left) {
        left = 0;
        archive_->exhausted = true;
        return make_error("archive expands beyond {} bytes (entry {})", archive_->budget, name_);
    }
    left -= got;
    return static_cast<size_t>(got);
}

namespace {

// Reads until the end or until `limit` bytes; one byte more is asked for, and `over` tells
// whether the entry went on past the limit.
Status read_up_to(ZipEntry& entry, uint64_t limit, std::string& bytes, bool& over) {
    over = false;
    constexpr size_t kChunk = 1 << 16;
    for (;;) {
        uint64_t room = limit + 1 - bytes.size();
        size_t ask = static_cast<size_t>(std::min<uint64_t>(kChunk, room));
        size_t old = bytes.size();
        bytes.resize(old + ask);
        auto n = entry.read(bytes.data() + old, ask);
        if (!n.ok()) return std::move(n).error();
        bytes.resize(old + *n);
        if (*n == 0) return {};
        if (bytes.size() > limit) {
            bytes.resize(limit);
            over = true;
            return {};
        }
    }
}

// Where a sequence that the end of `bytes` cuts short begins (bytes.size() when none is cut).
// Only a byte that is no continuation byte can start a sequence, so decoding the bytes before
// that point and the rest later, with what follows, gives what decoding them together would.
size_t end_of_whole_sequences(std::string_view bytes) {
    const size_t n = bytes.size();
    for (size_t back = 1; back <= std::min<size_t>(3, n); ++back) {
        const auto b = static_cast<unsigned char>(bytes[n - back]);
        if ((b & 0xC0) == 0x80) continue;
        const size_t len = b >= 0xF0 && b <= 0xF4   ? 4
                           : b >= 0xE0 && b <= 0xEF ? 3
                           : b >= 0xC2 && b <= 0xDF ? 2
                                                    : 1;
        return len > back ? n - back : n;
    }
    return n;
}

}  // namespace

Status read_zip_entry_text(ZipEntry& entry, const std::function<void(std::string_view)>& sink) {
    constexpr size_t kChunk = 1 << 16;
    std::string bytes;  // a sequence cut by the previous read, then the bytes of this one
    uint64_t left = kMaxZipEntryTextBytes;
    while (left > 0) {
        const size_t kept = bytes.size();
        const auto ask = static_cast<size_t>(std::min<uint64_t>(kChunk, left));
        bytes.resize(kept + ask);
        auto n = entry.read(bytes.data() + kept, ask);
        if (!n.ok()) return std::move(n).error();
        bytes.resize(kept + *n);
        if (*n == 0) break;
        left -= *n;
        const size_t whole = end_of_whole_sequences(bytes);
        if (whole > 0) sink(utf8_lossy(std::string_view(bytes).substr(0, whole)));
        bytes.erase(0, whole);
    }
    // A sequence cut by the end of the entry or by the limit is one invalid sequence.
    if (!bytes.empty()) sink(utf8_lossy(bytes));
    return {};
}

Status read_zip_entry_capped(ZipEntry& entry, std::string& out) {
    const size_t old = out.size();
    auto read = read_zip_entry_text(entry, [&out](std::string_view piece) { out += piece; });
    if (!read.ok()) out.resize(old);
    return read;
}

Result<std::string> read_zip_entry_bounded(ZipEntry& entry, uint64_t max_bytes) {
    std::string bytes;
    bool over = false;
    VANTOREL_TRY(read_up_to(entry, max_bytes, bytes, over));
    if (over) return make_error("entry {} is larger than {} bytes", entry.name(), max_bytes);
    return bytes;
}

}  // namespace vantorel::extract
