#include "extract/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "extract/input_file.h"
#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_error_text(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}

std::string zip_error_text(zip_error_t* err) {
    return zip_error_strerror(err);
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
    int code = 0;
    // zip_fdopen takes the descriptor only when it succeeds.
    zip_t* z = zip_fdopen(fd.get(), ZIP_RDONLY, &code);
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
    zip_int64_t n = zip_get_num_entries(state_->zip.get(), 0);
    return n < 0 ? 0 : static_cast<uint64_t>(n);
}

std::string ZipArchive::name(uint64_t index) const {
    const char* n = zip_get_name(state_->zip.get(), index, ZIP_FL_ENC_GUESS);
    return n == nullptr ? std::string() : std::string(n);
}

std::optional<uint64_t> ZipArchive::find(std::string_view name) const {
    std::string key(name);
    zip_int64_t i = zip_name_locate(state_->zip.get(), key.c_str(), ZIP_FL_ENC_GUESS);
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
}

Result<ZipEntry> ZipArchive::open_entry(uint64_t index) const {
    zip_file_t* f = zip_fopen_index(state_->zip.get(), index, 0);
    if (f == nullptr) {
        std::string why = zip_error_text(zip_get_error(state_->zip.get()));
        zip_error_clear(state_->zip.get());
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
    zip_int64_t n = zip_fread(handle_->file.get(), out, want);
    if (n < 0) {
        return make_error("cannot read entry {}: {}", name_,
                          zip_error_text(zip_file_get_error(handle_->file.get())));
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

// Reads until the end or until `limit` bytes. With `probe`, one byte more is asked for, and
// `over` tells whether the entry went on past the limit; without it nothing past the limit is
// ever decompressed.
Status read_up_to(ZipEntry& entry, uint64_t limit, bool probe, std::string& bytes, bool& over) {
    over = false;
    constexpr size_t kChunk = 1 << 16;
    for (;;) {
        uint64_t room = limit + (probe ? 1 : 0) - bytes.size();
        if (room == 0) return {};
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

}  // namespace

Status read_zip_entry_capped(ZipEntry& entry, std::string& out) {
    std::string bytes;
    bool over = false;
    VANTOREL_TRY(read_up_to(entry, kMaxZipEntryTextBytes, false, bytes, over));
    out += utf8_lossy(bytes);
    return {};
}

Result<std::string> read_zip_entry_bounded(ZipEntry& entry, uint64_t max_bytes) {
    std::string bytes;
    bool over = false;
    VANTOREL_TRY(read_up_to(entry, max_bytes, true, bytes, over));
    if (over) return make_error("entry {} is larger than {} bytes", entry.name(), max_bytes);
    return bytes;
}

}  // namespace vantorel::extract
