/*
 * Opens a compound file, a container of nested storages and streams, and reads streams out of it
 * by path. parse loads the header, the FAT, the directory, the mini stream and the mini FAT in
 * that order, since each is found through the ones before, then walks the directory tree and
 * checks the chain of every stream in it. The resulting State is only read afterwards: find
 * resolves a path to an entry, and read_into follows that entry's chain. All bytes come through a
 * Source, which hides whether they lie in memory or in an open file.
 */
#include "extract/compound_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
// The same value as kFreeSector but in another place: this one stands in the links between
// directory entries, the other in sector tables.
constexpr uint32_t kNoEntry = 0xFFFFFFFF;
constexpr size_t kHeaderBytes = 512;
// The slots start at byte 76 and fill the header exactly: 76 + 109 * 4 = 512.
constexpr size_t kHeaderFatSlots = 109;
constexpr size_t kEntryBytes = 128;
constexpr unsigned kMiniShift = 6;
constexpr uint32_t kMiniSectorBytes = 1u << kMiniShift;
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

enum EntryType : uint8_t { kUnused = 0, kStorage = 1, kStream = 2, kRoot = 5 };

// The casts to uint8_t matter: a plain char of 0x80 or more may be negative, and its sign bits
// would spoil the upper byte.
uint16_t le16(const char* p) {
    return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
}
uint32_t le32(const char* p) {
    return static_cast<uint32_t>(le16(p)) | static_cast<uint32_t>(le16(p + 2)) << 16;
}
uint64_t le64(const char* p) {
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// Written without adding b - 1 first, which could overflow for the huge sizes a damaged file may
// claim. 65 bytes in units of 64 give 2.
uint64_t ceil_div(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

// An entry name: UTF-16LE up to the first NUL, at most 32 code units.
std::string decode_entry_name(const char* p, uint16_t length_bytes) {
    // The stored length is not relied on: it is capped at the 64-byte name field and rounded down
    // to whole code units, so 7 becomes 6.
    std::string_view units(p, std::min<size_t>(length_bytes, 64) & ~size_t{1});
    for (size_t i = 0; i + 1 < units.size(); i += 2) {
        if (units[i] == 0 && units[i + 1] == 0) {
            units = units.substr(0, i);
            break;
        }
    }
    return utf16le_lossy(units);
}

// Folds only the letters A to Z; the bytes of other characters must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Where the container's bytes come from. read_at returns fewer than n bytes only at the end
// of the data. Implementations are safe for concurrent reads.
class Source {
  public:
    virtual ~Source() = default;
    virtual uint64_t size() const = 0;
    virtual Result<size_t> read_at(uint64_t offset, char* dst, size_t n) const = 0;
};

class MemorySource final : public Source {
  public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override { return bytes_.size(); }
    Result<size_t> read_at(uint64_t offset, char* dst, size_t n) const override {
        // Also keeps the subtraction below from wrapping around.
        if (offset >= bytes_.size()) return size_t{0};
        size_t take = std::min<uint64_t>(n, bytes_.size() - offset);
        std::memcpy(dst, bytes_.data() + offset, take);
        return take;
    }

  private:
    const std::string bytes_;
};

// Owns the descriptor. The size is the one seen at opening, so a file that shrinks later shows up
// as a short read. pread leaves the file position alone, which lets concurrent reads share the
// descriptor.
class FileSource final : public Source {
  public:
    FileSource(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
    uint64_t size() const override { return size_; }
    Result<size_t> read_at(uint64_t offset, char* dst, size_t n) const override {
        size_t done = 0;
        // pread may deliver less than asked before the end of the file, so only a result of 0
        // counts as the end.
        while (done < n) {
            ssize_t got =
                ::pread(fd_.get(), dst + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                return make_error("read error at byte {}: {}", offset + done, std::strerror(errno));
            }
            if (got == 0) break;
            done += static_cast<size_t>(got);
        }
        return done;
    }

  private:
    const UniqueFd fd_;
    const uint64_t size_;
};

}  // namespace

// What parse learns about the container. A node's position in `nodes` is its entry id, which
// directory links and CompoundEntry both use.
struct CompoundFile::State {
    struct Node {
        std::string name;
        uint8_t type = kUnused;
        // left and right link entries of the same storage into a binary tree; child is the top of
        // the tree inside a storage.
        uint32_t left = kNoEntry, right = kNoEntry, child = kNoEntry;
        // A sector number for the FAT or the mini FAT, depending on whether size is below
        // mini_cutoff.
        uint32_t start = 0;
        uint64_t size = 0;
        std::vector<uint32_t> children;  // filled for storages reached from the root
    };

    std::unique_ptr<Source> source;
    uint16_t major = 3;
    unsigned shift = 9;
    uint32_t sector_size = 512;
    uint64_t sector_count = 0;  // sectors after the header, the last one possibly partial
    uint32_t mini_cutoff = 4096;
    std::vector<uint32_t> fat;
    std::vector<uint32_t> minifat;
    std::vector<uint32_t> mini_stream_sectors;  // the root's chain, in order
    uint64_t mini_sector_count = 0;
    std::vector<Node> nodes;

    // The header takes up one whole sector, hence the + 1: sector 0 starts at byte 512 or 4096.
    // Widening comes first so that high sector numbers do not overflow.
    uint64_t sector_offset(uint32_t sector) const {
        return (static_cast<uint64_t>(sector) + 1) << shift;
    }
    // Sectors a chain may use: inside the file and described by the FAT.
    uint64_t chain_sector_limit() const { return std::min<uint64_t>(sector_count, fat.size()); }

    // The id must be valid. The root counts as a storage, and its size is given as 0 although its
    // node holds the size of the mini stream.
    CompoundEntry entry(uint32_t id) const {
        const Node& n = nodes[id];
        bool storage = n.type != kStream;
        return CompoundEntry{id, n.name, storage, storage ? 0 : n.size};
    }

    // Needs the whole sector. A partial last sector of the file can therefore hold the tail of a
    // stream, but no FAT or directory data.
    Result<std::string> read_sector(uint32_t sector, std::string_view what) const {
        std::string out(sector_size, '\0');
        VANTOREL_ASSIGN_OR_RETURN(size_t got,
                                  source->read_at(sector_offset(sector), out.data(), out.size()));
        if (got != out.size())
            return make_error("{} sector {} is cut off by the end of the file", what, sector);
        return out;
    }
};

namespace {

// Marks sectors as belonging to a chain, so that no sector serves twice: this is what stops
// loops and bounds the work of checking every chain to one pass over the file.
class SectorClaims {
  public:
    SectorClaims(uint64_t limit, std::string_view unit) : owned_(limit), unit_(unit) {}

    Status claim(uint64_t sector, uint64_t limit, std::string_view what) {
        // Checked before the lookup below, which would otherwise index past the table.
        if (sector >= limit || sector >= owned_.size())
            return make_error("{}: {} {} lies outside the file ({} {}s)", what, unit_, sector,
                              limit, unit_);
        if (owned_[sector])
            return make_error("{}: {} {} is used twice (a loop or a shared chain)", what, unit_,
                              sector);
        owned_[sector] = true;
        return {};
    }

  private:
    std::vector<bool> owned_;
    std::string unit_;
};

// Follows a chain of unknown length up to the end-of-chain mark, at most max_sectors long.
Result<std::vector<uint32_t>> walk_open_chain(const std::vector<uint32_t>& table, uint32_t start,
                                              uint64_t limit, uint64_t max_sectors,
                                              SectorClaims& claims, std::string_view what) {
    std::vector<uint32_t> chain;
    // The step to table[s] runs only after the claim below has shown that s is inside the table. A
    // free-sector mark fails that claim, so it ends the walk with an error.
    for (uint32_t s = start; s != kEndOfChain; s = table[s]) {
        if (chain.size() >= max_sectors)
            return make_error("{} is longer than {} sectors", what, max_sectors);
        VANTOREL_TRY(claims.claim(s, std::min<uint64_t>(limit, table.size()), what));
        chain.push_back(s);
    }
    return chain;
}

// Follows a chain that must hold exactly `count` sectors (sectors after them are ignored).
Result<std::vector<uint32_t>> walk_chain(const std::vector<uint32_t>& table, uint32_t start,
                                         uint64_t count, uint64_t limit, SectorClaims& claims,
                                         std::string_view what) {
    std::vector<uint32_t> chain;
    // Callers compare count with the sectors available before calling, so a false size cannot
    // cause a huge reservation here.
    chain.reserve(count);
    uint32_t s = start;
    for (uint64_t i = 0; i < count; ++i) {
        // Too short a chain is an error here, unlike in walk_open_chain, because the size in the
        // directory promises this many sectors.
        if (s == kEndOfChain || s == kFreeSector)
            return make_error("{}: the chain ends after {} of {} sectors", what, i, count);
        VANTOREL_TRY(claims.claim(s, std::min<uint64_t>(limit, table.size()), what));
        chain.push_back(s);
        s = table[s];
    }
    return chain;
}

std::string quoted_name(std::string_view name) {
    return "stream '" + std::string(name) + "'";
}

}  // namespace

Result<CompoundFile> CompoundFile::from_bytes(std::string bytes) {
    auto state = std::make_shared<State>();
    state->source = std::make_unique<MemorySource>(std::move(bytes));
    return parse(std::move(state));
}

// Takes over the descriptor, which is closed with the last user of the state or on failure. Only
// regular files pass, since parsing needs a known size and reads at arbitrary offsets.
Result<CompoundFile> CompoundFile::from_file(UniqueFd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return make_error("cannot inspect: {}", std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
    auto state = std::make_shared<State>();
    state->source = std::make_unique<FileSource>(std::move(fd), static_cast<uint64_t>(st.st_size));
    return parse(std::move(state));
}

Result<CompoundFile> CompoundFile::parse(std::shared_ptr<State> state) {
    State& s = *state;
    const uint64_t file_size = s.source->size();
    if (file_size < kHeaderBytes)
        return make_error("file of {} bytes is shorter than the 512-byte header", file_size);
    char h[kHeaderBytes];
    VANTOREL_ASSIGN_OR_RETURN(size_t got, s.source->read_at(0, h, kHeaderBytes));
    if (got != kHeaderBytes) return make_error("header is cut off");
    if (std::memcmp(h, kSignature, sizeof kSignature) != 0)
        return make_error("no compound-file signature");
    if (le16(h + 28) != 0xFFFE) return make_error("bad byte-order mark {:#06x}", le16(h + 28));
    s.major = le16(h + 26);
    const uint16_t shift = le16(h + 30);
    // Only two pairs are accepted: version 3 with 512-byte sectors and version 4 with 4096-byte
    // sectors.
    if (!((s.major == 3 && shift == 9) || (s.major == 4 && shift == 12)))
        return make_error("unsupported version {} with sector shift {}", s.major, shift);
    if (le16(h + 32) != kMiniShift) return make_error("bad mini sector shift {}", le16(h + 32));
    s.shift = shift;
    s.sector_size = 1u << shift;
    // A version 4 header fills 4096 bytes, so the earlier test for 512 is not enough; without this
    // one the subtraction below could wrap.
    if (file_size < s.sector_size) return make_error("header sector is cut off");
    // A file of 1300 bytes with 512-byte sectors has 788 bytes after the header, so 2 sectors, the
    // second partial. The cap keeps the count within the numbers a regular sector can have.
    s.sector_count = std::min<uint64_t>(ceil_div(file_size - s.sector_size, s.sector_size),
                                        uint64_t{kMaxRegularSector} + 1);
    s.mini_cutoff = le32(h + 56);
    const uint32_t fat_sectors = le32(h + 44);
    const uint32_t first_dir = le32(h + 48);
    const uint32_t first_minifat = le32(h + 60);
    const uint32_t first_difat = le32(h + 68);
    const uint64_t per_sector = s.sector_size / 4;

    // One table of claims serves the DIFAT, FAT, directory, mini stream, mini FAT and regular
    // streams, so none of them can share a sector with another.
    SectorClaims claims(s.sector_count, "sector");

    // FAT sector list: the header's 109 slots, then the DIFAT chain. Only as many FAT
    // sectors as the file's size can use are loaded; a larger count describes nothing.
    if (fat_sectors == 0) return make_error("the header names no FAT sectors");
    if (fat_sectors > s.sector_count)
        return make_error("the header claims {} FAT sectors in a file of {} sectors", fat_sectors,
                          s.sector_count);
    // Each FAT sector describes per_sector sectors: with 512-byte sectors that is 128, so a file
    // of 1000 sectors needs 8.
    const uint64_t fat_wanted = std::min<uint64_t>(
        fat_sectors, ceil_div(std::max<uint64_t>(s.sector_count, 1), per_sector));
    std::vector<uint32_t> fat_list;
    for (size_t i = 0; i < kHeaderFatSlots && fat_list.size() < fat_wanted; ++i)
        fat_list.push_back(le32(h + 76 + 4 * i));
    // Skipped when the header's slots were enough. Each DIFAT sector holds per_sector - 1 FAT
    // sector numbers, and its last four bytes name the next DIFAT sector.
    for (uint32_t d = first_difat; fat_list.size() < fat_wanted;) {
        if (d == kEndOfChain || d == kFreeSector)
            return make_error("the DIFAT ends after {} of {} FAT sectors", fat_list.size(),
                              fat_wanted);
        VANTOREL_TRY(claims.claim(d, s.sector_count, "DIFAT"));
        VANTOREL_ASSIGN_OR_RETURN(std::string sector, s.read_sector(d, "DIFAT"));
        for (uint64_t i = 0; i + 1 < per_sector && fat_list.size() < fat_wanted; ++i)
            fat_list.push_back(le32(sector.data() + 4 * i));
        d = le32(sector.data() + 4 * (per_sector - 1));
    }
    s.fat.reserve(fat_list.size() * per_sector);
    // The order of the list matters: the tables are joined end to end, and an entry's position in
    // the result is the sector number it describes.
    for (uint32_t f : fat_list) {
        VANTOREL_TRY(claims.claim(f, s.sector_count, "FAT"));
        VANTOREL_ASSIGN_OR_RETURN(std::string sector, s.read_sector(f, "FAT"));
        for (uint64_t i = 0; i < per_sector; ++i) s.fat.push_back(le32(sector.data() + 4 * i));
    }
    // Taken only now because it depends on the size of the loaded FAT.
    const uint64_t limit = s.chain_sector_limit();

    // Directory.
    VANTOREL_ASSIGN_OR_RETURN(
        std::vector<uint32_t> dir_chain,
        walk_open_chain(s.fat, first_dir, limit, kMaxDirectoryBytes / s.sector_size, claims,
                        "directory"));
    // A directory that starts with the end-of-chain mark gives an empty chain, and nodes[0] below
    // needs at least one sector.
    if (dir_chain.empty()) return make_error("the directory is empty");
    const size_t per_dir_sector = s.sector_size / kEntryBytes;
    s.nodes.reserve(dir_chain.size() * per_dir_sector);
    // Unused entries are stored too, because dropping one would shift the ids that all later links
    // refer to.
    for (uint32_t sector_id : dir_chain) {
        VANTOREL_ASSIGN_OR_RETURN(std::string sector, s.read_sector(sector_id, "directory"));
        for (size_t i = 0; i < per_dir_sector; ++i) {
            const char* e = sector.data() + i * kEntryBytes;
            State::Node n;
            n.name = decode_entry_name(e, le16(e + 64));
            n.type = static_cast<uint8_t>(e[66]);
            n.left = le32(e + 68);
            n.right = le32(e + 72);
            n.child = le32(e + 76);
            n.start = le32(e + 116);
            // Version 3 writers may leave garbage in the upper half of the size.
            n.size = s.major == 3 ? le32(e + 120) : le64(e + 120);
            s.nodes.push_back(std::move(n));
        }
    }
    // The reference stays valid because no node is added after this point.
    State::Node& root = s.nodes[0];
    if (root.type != kRoot) return make_error("the first directory entry is not the root");

    // Mini stream (the root's stream) and the mini FAT that describes it.
    if (root.size > 0) {
        // The mini stream is kept in regular sectors like a large stream; small streams are then
        // cut from it in 64-byte pieces.
        const uint64_t sectors = ceil_div(root.size, s.sector_size);
        if (sectors > limit)
            return make_error("the mini stream claims {} bytes, more than the file holds",
                              root.size);
        VANTOREL_ASSIGN_OR_RETURN(s.mini_stream_sectors, walk_chain(s.fat, root.start, sectors,
                                                                    limit, claims, "mini stream"));
        s.mini_sector_count = ceil_div(root.size, kMiniSectorBytes);
        const uint64_t minifat_sectors = ceil_div(s.mini_sector_count, per_sector);
        if (first_minifat != kEndOfChain && first_minifat != kFreeSector) {
            std::vector<uint32_t> minifat_chain;
            uint32_t m = first_minifat;
            // A chain shorter than needed is accepted here. The mini FAT then covers fewer mini
            // sectors, and a stream that needs the others fails when its chain is walked below.
            while (m != kEndOfChain && minifat_chain.size() < minifat_sectors) {
                VANTOREL_TRY(claims.claim(m, limit, "mini FAT"));
                minifat_chain.push_back(m);
                m = s.fat[m];
            }
            for (uint32_t sector_id : minifat_chain) {
                VANTOREL_ASSIGN_OR_RETURN(std::string sector, s.read_sector(sector_id, "mini FAT"));
                for (uint64_t i = 0; i < per_sector; ++i)
                    s.minifat.push_back(le32(sector.data() + 4 * i));
            }
        }
    }

    // Directory tree: every entry is reached at most once, and every stream's chain is
    // claimed, so a damaged file fails here rather than in a later read.
    SectorClaims mini_claims(s.mini_sector_count, "mini sector");
    std::vector<bool> reached(s.nodes.size());
    // The root is marked in advance, so a link back to entry 0 is reported as reached twice.
    reached[0] = true;
    std::vector<std::pair<uint32_t, uint32_t>> pending;  // (entry, parent storage)
    // An explicit stack replaces recursion, so a long line of links in the file cannot exhaust the
    // call stack.
    pending.emplace_back(root.child, 0);
    while (!pending.empty()) {
        auto [id, parent] = pending.back();
        pending.pop_back();
        if (id == kNoEntry) continue;
        if (id >= s.nodes.size())
            return make_error("directory link to entry {} of {}", id, s.nodes.size());
        if (reached[id]) return make_error("directory entry {} is reached twice", id);
        reached[id] = true;
        State::Node& n = s.nodes[id];
        if (n.type != kStorage && n.type != kStream)
            return make_error("directory entry {} in the tree has type {}", id, n.type);
        s.nodes[parent].children.push_back(id);
        // Both neighbours belong to the same storage, so they keep this entry's parent; only
        // child, below, opens a new level.
        pending.emplace_back(n.left, parent);
        pending.emplace_back(n.right, parent);
        if (n.type == kStorage) {
            pending.emplace_back(n.child, id);
            continue;
        }
        // An empty stream has no chain, so its start value is not looked at.
        if (n.size == 0) continue;
        const std::string what = quoted_name(n.name);
        // read_into makes the same choice between mini FAT and FAT; the two tests must agree, or a
        // chain would be checked in one table and read through the other.
        if (n.size < s.mini_cutoff) {
            const uint64_t count = ceil_div(n.size, kMiniSectorBytes);
            if (count > s.mini_sector_count)
                return make_error("{} claims {} bytes, more than the mini stream holds", what,
                                  n.size);
            VANTOREL_TRY(
                walk_chain(s.minifat, n.start, count, s.mini_sector_count, mini_claims, what));
        } else {
            const uint64_t count = ceil_div(n.size, s.sector_size);
            if (count > limit)
                return make_error("{} claims {} bytes, more than the file holds", what, n.size);
            VANTOREL_TRY(walk_chain(s.fat, n.start, count, limit, claims, what));
        }
    }
    // Entries were added in the order the stack gave them. Sorting by name bytes gives children a
    // fixed order and decides which loose match find meets first.
    for (State::Node& n : s.nodes) {
        std::sort(n.children.begin(), n.children.end(),
                  [&](uint32_t a, uint32_t b) { return s.nodes[a].name < s.nodes[b].name; });
    }
    return CompoundFile(std::move(state));
}

uint16_t CompoundFile::major_version() const {
    return state_->major;
}

// Resolves one path part at a time from the root. Empty parts are skipped, so "/a//b" equals
// "a/b", and an empty path gives the root itself.
std::optional<CompoundEntry> CompoundFile::find(std::string_view path) const {
    const State& s = *state_;
    uint32_t current = 0;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty()) continue;
        const State::Node& node = s.nodes[current];
        // A path that goes on below a stream finds nothing.
        if (node.type == kStream) return std::nullopt;
        std::optional<uint32_t> exact, loose;
        // An exact name wins wherever it stands; otherwise the first name that differs only in
        // ASCII case is taken. With "DATA" and "Data" present, "data" finds "DATA".
        for (uint32_t c : node.children) {
            if (s.nodes[c].name == part) {
                exact = c;
                break;
            }
            if (!loose && ascii_iequal(s.nodes[c].name, part)) loose = c;
        }
        if (!exact && !loose) return std::nullopt;
        current = exact ? *exact : *loose;
    }
    return s.entry(current);
}

// An id out of range gives an empty list, and so does a stream, whose node never gets children.
std::vector<CompoundEntry> CompoundFile::children(const CompoundEntry& storage) const {
    std::vector<CompoundEntry> out;
    if (storage.id >= state_->nodes.size()) return out;
    for (uint32_t c : state_->nodes[storage.id].children) out.push_back(state_->entry(c));
    return out;
}

// Appends to `out` and leaves what it already holds. Reading stops without an error at max_bytes,
// and an entry that is no stream adds nothing. After a failure the parts read before it remain in
// `out`.
Status CompoundFile::read_into(const CompoundEntry& stream, uint64_t max_bytes,
                               std::string& out) const {
    const State& s = *state_;
    if (stream.id >= s.nodes.size() || s.nodes[stream.id].type != kStream) return {};
    const State::Node& n = s.nodes[stream.id];
    uint64_t remaining = std::min(n.size, max_bytes);
    out.reserve(out.size() + remaining);
    // Grows `out` first and reads straight into it, then trims it to what arrived: a failed read
    // leaves nothing of this run, a short one keeps its bytes and still returns an error.
    auto read_run = [&](uint64_t offset, size_t len) -> Status {
        size_t base = out.size();
        out.resize(base + len);
        auto got = s.source->read_at(offset, out.data() + base, len);
        if (!got.ok()) {
            out.resize(base);
            return std::move(got).error().context(quoted_name(n.name));
        }
        out.resize(base + *got);
        if (*got != len)
            return make_error("{} is cut off by the end of the file", quoted_name(n.name));
        return {};
    };
    if (n.size < s.mini_cutoff) {
        for (uint32_t m = n.start; remaining > 0; m = s.minifat[m]) {
            if (m >= s.mini_sector_count || m >= s.minifat.size())
                return make_error("{}: bad mini sector {}", quoted_name(n.name), m);
            // With 512-byte sectors, mini sector 10 is at byte 640 of the mini stream: 640 >> 9
            // picks the second sector of its chain and 640 & 511 gives byte 128 there. As 64
            // divides the sector size, a piece never crosses into another sector.
            const uint64_t pos = static_cast<uint64_t>(m) << kMiniShift;
            const uint32_t sector = s.mini_stream_sectors[pos >> s.shift];
            const size_t len = std::min<uint64_t>(remaining, kMiniSectorBytes);
            VANTOREL_TRY(read_run(s.sector_offset(sector) + (pos & (s.sector_size - 1)), len));
            remaining -= len;
        }
        return {};
    }
    uint32_t sector = n.start;
    while (remaining > 0) {
        // An end-of-chain mark met while bytes are still due is caught here too, being larger than
        // any table position.
        if (sector >= s.fat.size())
            return make_error("{}: bad sector {}", quoted_name(n.name), sector);
        // Contiguous sectors are read with one call.
        uint64_t run = 1;
        uint32_t last = sector;
        // A stream of 5000 bytes in sectors 7 to 10 and 20 to 25 takes two reads, of 2048 and 2952
        // bytes. The first condition stops the run once it covers what is still wanted.
        while (run * s.sector_size < remaining && s.fat[last] == last + 1) {
            ++last;
            ++run;
        }
        const size_t len = std::min<uint64_t>(remaining, run * s.sector_size);
        VANTOREL_TRY(read_run(s.sector_offset(sector), len));
        remaining -= len;
        // The next run starts where the link of the last sector points, which is not the sector
        // right after it unless the reading is done.
        sector = s.fat[last];
    }
    return {};
}

// A stream longer than max_bytes is returned cut to that length, without an error. A missing path
// and a storage are errors, unlike in read_into.
Result<std::string> CompoundFile::read_stream(std::string_view path, uint64_t max_bytes) const {
    auto entry = find(path);
    if (!entry) return make_error("no stream {}", path);
    if (entry->is_storage) return make_error("{} is a storage, not a stream", path);
    std::string out;
    VANTOREL_TRY(read_into(*entry, max_bytes, out));
    return out;
}

}  // namespace vantorel::extract
