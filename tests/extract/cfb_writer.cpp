/*
 * Builds a compound file in memory from a small tree of named nodes. Adding storages and streams
 * appends to a node list whose index later becomes the directory entry id, so insertion order
 * decides both ids and sector placement. Building first computes the size of each region, because
 * the allocation table must also cover itself, then assigns sectors in sequence and writes
 * contents, tables, header and directory. The image that comes back carries the recorded
 * positions, and its setters use them to overwrite single fields in place without adjusting
 * anything that depends on them.
 */
#include "extract/cfb_writer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "extract/legacy_fixtures.h"

namespace vantorel::testing {

namespace {

// Stored in the FAT slots of the sectors that hold the FAT itself, in place of a link to a next
// sector.
constexpr uint32_t kFatMark = 0xFFFFFFFD;
constexpr uint32_t kDifatMark = 0xFFFFFFFC;
// Marks an absent left, right or child link in a directory entry.
constexpr uint32_t kNoEntry = 0xFFFFFFFF;
// Streams below this size go to the mini stream; one of exactly 4096 bytes gets regular sectors.
constexpr uint32_t kMiniCutoff = 4096;
constexpr uint32_t kMiniSector = 64;

// Rounds up, so 700 bytes need 11 mini sectors of 64. Zero stays zero, which is how empty regions
// end up with no sectors.
uint64_t ceil_div(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

// Writes the low byte first. The target bytes must already exist, since indexing neither grows the
// string nor checks the range.
void put16(std::string& b, uint64_t off, uint16_t v) {
    b[off] = static_cast<char>(v & 0xFF);
    b[off + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, uint64_t off, uint32_t v) {
    put16(b, off, static_cast<uint16_t>(v));
    put16(b, off + 2, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& b, uint64_t off, uint64_t v) {
    put32(b, off, static_cast<uint32_t>(v));
    put32(b, off + 4, static_cast<uint32_t>(v >> 32));
}

// The container's name order: shorter names first, then code units compared upper-cased.
bool name_less(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? c - 32 : c; };
        if (up(a[i]) != up(b[i])) return up(a[i]) < up(b[i]);
    }
    // Names differing only in ASCII case, such as "ab" and "AB", are equivalent here, so sorting
    // leaves their mutual order open.
    return false;
}

}  // namespace

// Returns the node index of a storage, creating missing ancestors first, so a parent has a lower
// index than its children. Paths must start with "/": the recursion stops at a known storage, at
// the latest the root, which is registered from the start.
int CfbWriter::ensure_storage(const std::string& path) {
    if (auto it = by_path_.find(path); it != by_path_.end()) {
        if (!nodes_[it->second].is_storage) throw std::logic_error(path + " is a stream");
        return it->second;
    }
    size_t slash = path.rfind('/');
    // For "/Name" the part before the slash is empty, so the root has to be named explicitly.
    std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
    int parent = ensure_storage(parent_path);
    nodes_.push_back(Node{path.substr(slash + 1), true, {}, parent});
    by_path_[path] = static_cast<int>(nodes_.size() - 1);
    return by_path_[path];
}

CfbWriter& CfbWriter::storage(const std::string& path) {
    ensure_storage(path);
    return *this;
}

// Duplicates are detected by exact path, so "/ab" and "/AB" can coexist. A parent that is already
// a stream makes ensure_storage throw.
CfbWriter& CfbWriter::stream(const std::string& path, std::string data) {
    if (by_path_.count(path)) throw std::logic_error(path + " exists");
    size_t slash = path.rfind('/');
    int parent = ensure_storage(slash == 0 ? "/" : path.substr(0, slash));
    nodes_.push_back(Node{path.substr(slash + 1), false, std::move(data), parent});
    by_path_[path] = static_cast<int>(nodes_.size() - 1);
    return *this;
}

CfbImage CfbWriter::build() const {
    CfbImage img;
    img.major = options_.major;
    const uint32_t ss = options_.major == 4 ? 4096 : 512;
    const uint32_t epb = ss / 4;
    img.sector_size = ss;
    const size_t n = nodes_.size();

    // Sizes of each region.
    std::vector<uint32_t> start(n, kCfbEndOfChain);
    std::vector<bool> mini(n, false);
    uint64_t mini_count = 0, big_sectors = 0;
    for (size_t i = 1; i < n; ++i) {
        const Node& node = nodes_[i];
        // Storages and empty streams take no space and keep the end-of-chain start value.
        if (node.is_storage || node.data.empty()) continue;
        if (node.data.size() < kMiniCutoff) {
            mini[i] = true;
            // For small streams this is a mini sector number, counted across all small streams;
            // for large ones it is filled in later with a regular sector number.
            start[i] = static_cast<uint32_t>(mini_count);
            mini_count += ceil_div(node.data.size(), kMiniSector);
        } else {
            big_sectors += ceil_div(node.data.size(), ss);
        }
    }
    const uint64_t dir_count = ceil_div(n * 128, ss);
    const uint64_t minifat_count = ceil_div(mini_count, epb);
    const uint64_t ministream_count = ceil_div(mini_count * kMiniSector, ss);
    const uint64_t others = dir_count + minifat_count + ministream_count + big_sectors;
    // The FAT needs slots for its own sectors and the DIFAT's, so the counts are repeated until
    // they settle. With 512-byte sectors and 128 other sectors, the first pass gives ceil(129/128)
    // = 2, and the second gives ceil(130/128) = 2 and stops.
    uint64_t fat_count = 1, difat_count = 0;
    for (;;) {
        uint64_t f = ceil_div(others + fat_count + difat_count, epb);
        // The header lists 109 FAT sectors. Each DIFAT sector lists epb - 1 more, as its last slot
        // links to the next DIFAT sector.
        uint64_t d = f > 109 ? ceil_div(f - 109, epb - 1) : 0;
        if (f == fat_count && d == difat_count) break;
        fat_count = f;
        difat_count = d;
    }
    const uint64_t total = others + fat_count + difat_count;
    // The header fills one whole sector, so sector 0 starts at offset ss, as sector_offset
    // assumes. Zero filling also supplies the padding after short data.
    img.bytes.assign(ss + total * ss, '\0');
    std::vector<uint32_t> fat(fat_count * epb, kCfbFree);

    uint32_t next = 0;
    // Hands out the next count sectors as one run. With mark 0 they are chained: three sectors
    // from 5 give 5 to 6, 6 to 7, 7 to end, and 5 is returned. A nonzero mark goes into each slot
    // instead. A count of zero returns end-of-chain.
    auto take = [&](uint64_t count, std::vector<uint32_t>* into, uint32_t mark) {
        uint32_t first = count ? next : kCfbEndOfChain;
        for (uint64_t i = 0; i < count; ++i, ++next) {
            if (into) into->push_back(next);
            fat[next] = mark != 0 ? mark : (i + 1 < count ? next + 1 : kCfbEndOfChain);
        }
        return first;
    };
    // The order of these calls fixes the file layout. Regular streams come last, in insertion
    // order, so the last large stream added ends the file.
    take(fat_count, &img.fat_sectors, kFatMark);
    take(difat_count, &img.difat_sectors, kDifatMark);
    take(dir_count, &img.dir_sectors, 0);
    take(minifat_count, &img.minifat_sectors, 0);
    std::vector<uint32_t> ministream;
    uint32_t ministream_start = take(ministream_count, &ministream, 0);
    for (size_t i = 1; i < n; ++i) {
        const Node& node = nodes_[i];
        if (node.is_storage || node.data.empty() || mini[i]) continue;
        start[i] = take(ceil_div(node.data.size(), ss), nullptr, 0);
        std::memcpy(img.bytes.data() + img.sector_offset(start[i]), node.data.data(),
                    node.data.size());
    }

    // Mini stream content and mini FAT.
    std::vector<uint32_t> minifat(minifat_count * epb, kCfbFree);
    for (size_t i = 1; i < n; ++i) {
        if (!mini[i]) continue;
        const std::string& data = nodes_[i].data;
        uint64_t count = ceil_div(data.size(), kMiniSector);
        for (uint64_t k = 0; k < count; ++k) {
            uint64_t m = start[i] + k;
            minifat[m] = k + 1 < count ? static_cast<uint32_t>(m + 1) : kCfbEndOfChain;
            uint64_t pos = m * kMiniSector;
            // Maps a mini sector to its place in the file. With 512-byte sectors, mini sector 9 is
            // at position 576, which is byte 64 of the second mini stream sector. As 64 divides
            // the sector size, a piece never straddles two sectors.
            uint64_t off = img.sector_offset(ministream[pos / ss]) + pos % ss;
            size_t len = std::min<size_t>(kMiniSector, data.size() - k * kMiniSector);
            std::memcpy(img.bytes.data() + off, data.data() + k * kMiniSector, len);
        }
    }
    for (size_t i = 0; i < minifat.size(); ++i)
        put32(img.bytes, img.sector_offset(img.minifat_sectors[i / epb]) + (i % epb) * 4,
              minifat[i]);
    for (size_t i = 0; i < fat.size(); ++i)
        put32(img.bytes, img.sector_offset(img.fat_sectors[i / epb]) + (i % epb) * 4, fat[i]);

    // Header and DIFAT.
    std::string& b = img.bytes;
    const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(b.data(), sig, 8);
    put16(b, 24, 0x003E);
    put16(b, 26, options_.major);
    put16(b, 28, 0xFFFE);
    // Sizes are stored as powers of two: 9 for 512, 12 for 4096, and 6 below for the 64-byte mini
    // sectors.
    put16(b, 30, options_.major == 4 ? 12 : 9);
    put16(b, 32, 6);
    put32(b, 40, options_.major == 4 ? static_cast<uint32_t>(dir_count) : 0);
    put32(b, 44, static_cast<uint32_t>(fat_count));
    put32(b, 48, img.dir_sectors[0]);
    put32(b, 56, kMiniCutoff);
    put32(b, 60, minifat_count ? img.minifat_sectors[0] : kCfbEndOfChain);
    put32(b, 64, static_cast<uint32_t>(minifat_count));
    put32(b, 68, difat_count ? img.difat_sectors[0] : kCfbEndOfChain);
    put32(b, 72, static_cast<uint32_t>(difat_count));
    for (size_t i = 0; i < 109; ++i)
        put32(b, 76 + 4 * i, i < fat_count ? img.fat_sectors[i] : kCfbFree);
    // Continues where the header's list stopped; slots beyond the last FAT sector are marked free.
    size_t slot = 109;
    for (size_t d = 0; d < difat_count; ++d) {
        uint64_t off = img.sector_offset(img.difat_sectors[d]);
        for (size_t i = 0; i + 1 < epb; ++i, ++slot)
            put32(b, off + 4 * i, slot < fat_count ? img.fat_sectors[slot] : kCfbFree);
        put32(b, off + 4 * (epb - 1),
              d + 1 < difat_count ? img.difat_sectors[d + 1] : kCfbEndOfChain);
    }

    // Directory: each storage's children as a binary search tree in the container's order.
    std::vector<std::u16string> names(n);
    std::vector<uint32_t> left(n, kNoEntry), right(n, kNoEntry), child(n, kNoEntry);
    for (size_t i = 0; i < n; ++i) names[i] = utf16_units(nodes_[i].name);
    for (size_t p = 0; p < n; ++p) {
        if (!nodes_[p].is_storage) continue;
        std::vector<uint32_t> kids;
        for (size_t i = 1; i < n; ++i)
            if (nodes_[i].parent == static_cast<int>(p)) kids.push_back(static_cast<uint32_t>(i));
        std::sort(kids.begin(), kids.end(),
                  [&](uint32_t a, uint32_t c) { return name_less(names[a], names[c]); });
        if (kids.empty()) continue;
        // Only right links are set, so the tree is as deep as the storage has children, still in
        // sorted order.
        if (options_.degenerate_tree) {
            for (size_t k = 0; k + 1 < kids.size(); ++k) right[kids[k]] = kids[k + 1];
            child[p] = kids[0];
            continue;
        }
        // Makes the middle of the half-open range [lo, hi) the subtree root and returns its id.
        // Five children give index 2 at the top, with 0 to 1 on its left and 3 to 4 on its right.
        std::function<uint32_t(size_t, size_t)> balance = [&](size_t lo, size_t hi) {
            if (lo >= hi) return kNoEntry;
            size_t mid = (lo + hi) / 2;
            left[kids[mid]] = balance(lo, mid);
            right[kids[mid]] = balance(mid + 1, hi);
            return kids[mid];
        };
        child[p] = balance(0, kids.size());
    }
    for (uint64_t i = 0; i < dir_count * (ss / 128); ++i) {
        uint64_t off = img.sector_offset(img.dir_sectors[i / (ss / 128)]) + (i % (ss / 128)) * 128;
        // Slots that pad out the last directory sector get empty links, because a zero link would
        // refer to the root entry.
        if (i >= n) {
            put32(b, off + 68, kNoEntry);
            put32(b, off + 72, kNoEntry);
            put32(b, off + 76, kNoEntry);
            continue;
        }
        const Node& node = nodes_[i];
        const std::u16string& name = names[i];
        for (size_t k = 0; k < name.size() && k < 31; ++k) put16(b, off + 2 * k, name[k]);
        // The length is in bytes and counts the terminating zero: "Small" gives 12. Names are cut
        // to 31 units to fit the 64-byte field.
        put16(b, off + 64, static_cast<uint16_t>((std::min<size_t>(name.size(), 31) + 1) * 2));
        b[off + 66] = static_cast<char>(i == 0 ? 5 : node.is_storage ? 1 : 2);
        b[off + 67] = 1;
        put32(b, off + 68, left[i]);
        put32(b, off + 72, right[i]);
        put32(b, off + 76, child[i]);
        if (i == 0) {
            // The root entry describes the mini stream itself; its size counts whole mini sectors.
            put32(b, off + 116, ministream_start);
            put64(b, off + 120, mini_count * kMiniSector);
        } else if (!node.is_storage) {
            put32(b, off + 116, start[i]);
            put64(b, off + 120, node.data.size());
        }
    }
    for (const auto& [path, id] : by_path_) {
        img.entry_id[path] = static_cast<uint32_t>(id);
        // Empty streams are left out, so looking up their start with at() throws.
        if (!nodes_[id].is_storage && !nodes_[id].data.empty()) img.start_sector[path] = start[id];
    }
    return img;
}

// With 512-byte sectors there are four entries per sector, so id 9 is the second entry of the
// third directory sector. An unknown path throws.
uint64_t CfbImage::entry_offset(const std::string& path) const {
    uint32_t id = entry_id.at(path);
    uint32_t per = sector_size / 128;
    return sector_offset(dir_sectors.at(id / per)) + (id % per) * 128;
}

uint32_t CfbImage::get_u32(uint64_t offset) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(offset + i));
    return v;
}
void CfbImage::set_u32(uint64_t offset, uint32_t value) {
    put32(bytes, offset, value);
}
void CfbImage::set_u64(uint64_t offset, uint64_t value) {
    put64(bytes, offset, value);
}

void CfbImage::set_fat(uint32_t sector, uint32_t next) {
    uint32_t epb = sector_size / 4;
    set_u32(sector_offset(fat_sectors.at(sector / epb)) + (sector % epb) * 4, next);
}
void CfbImage::set_minifat(uint32_t mini_sector, uint32_t next) {
    uint32_t epb = sector_size / 4;
    set_u32(sector_offset(minifat_sectors.at(mini_sector / epb)) + (mini_sector % epb) * 4, next);
}
void CfbImage::set_entry_left(const std::string& path, uint32_t id) {
    set_u32(entry_offset(path) + 68, id);
}
void CfbImage::set_entry_child(const std::string& path, uint32_t id) {
    set_u32(entry_offset(path) + 76, id);
}
void CfbImage::set_entry_start(const std::string& path, uint32_t sector) {
    set_u32(entry_offset(path) + 116, sector);
}
void CfbImage::set_entry_size(const std::string& path, uint64_t size) {
    set_u64(entry_offset(path) + 120, size);
}

}  // namespace vantorel::testing
