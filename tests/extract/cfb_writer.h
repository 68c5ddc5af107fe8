// Test-only writer of compound files: builds version 3 or 4 containers with storages, mini
// streams and regular streams, a DIFAT when the FAT outgrows the header, and reports where
// each structure landed so that tests can damage exactly one of them. Single-threaded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantorel::testing {

// A built file plus the positions of its structures.
struct CfbImage {
    std::string bytes;
    uint16_t major = 3;
    uint32_t sector_size = 512;
    std::vector<uint32_t> fat_sectors;
    std::vector<uint32_t> difat_sectors;
    std::vector<uint32_t> dir_sectors;
    std::vector<uint32_t> minifat_sectors;
    std::map<std::string, uint32_t> entry_id;      // path -> directory entry index
    std::map<std::string, uint32_t> start_sector;  // stream path -> first (mini) sector

    uint64_t sector_offset(uint32_t sector) const {
        return (static_cast<uint64_t>(sector) + 1) * sector_size;
    }
    // File offset of the directory entry of `path` ("/" is the root).
    uint64_t entry_offset(const std::string& path) const;

    uint32_t get_u32(uint64_t offset) const;
    void set_u32(uint64_t offset, uint32_t value);
    void set_u64(uint64_t offset, uint64_t value);
    // Rewrites the FAT (or mini FAT) entry of one sector.
    void set_fat(uint32_t sector, uint32_t next);
    void set_minifat(uint32_t mini_sector, uint32_t next);
    // Directory entry fields.
    void set_entry_left(const std::string& path, uint32_t id);
    void set_entry_child(const std::string& path, uint32_t id);
    void set_entry_start(const std::string& path, uint32_t sector);
    void set_entry_size(const std::string& path, uint64_t size);
};

inline constexpr uint32_t kCfbEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kCfbFree = 0xFFFFFFFF;

class CfbWriter {
  public:
    struct Options {
        uint16_t major = 3;
        // Links each storage's children as one right-leaning list instead of a balanced tree.
        bool degenerate_tree = false;
    };

    CfbWriter() : CfbWriter(Options{}) {}
    explicit CfbWriter(Options options) : options_(options) {}

    // Paths are absolute ("/Name", "/Storage/Name"); missing parent storages are created.
    CfbWriter& storage(const std::string& path);
    CfbWriter& stream(const std::string& path, std::string data);

    CfbImage build() const;

  private:
    struct Node {
        std::string name;
        bool is_storage = false;
        std::string data;
        int parent = -1;
    };
    int ensure_storage(const std::string& path);

    Options options_;
    std::vector<Node> nodes_{Node{"Root Entry", true, {}, -1}};
    std::map<std::string, int> by_path_{{"/", 0}};
};

}  // namespace vantorel::testing
