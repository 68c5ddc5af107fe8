/*
 * Collects entries and turns them into an archive through libzip when write is called. Plain
 * entries are handed over as borrowed buffers, repeated ones as a callback source with a Repeat as
 * its state. libzip reads the data only inside zip_close, so the entries and the Repeat objects
 * must live until that call returns.
 */
#include "extract/zip_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace vantorel::testing {

namespace {

struct Repeat {
    uint64_t size;
    char byte;
    uint64_t done = 0;
};

zip_int64_t repeat_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* r = static_cast<Repeat*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            // A source may be opened more than once, so each open starts the run again.
            r->done = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // done never passes size, so the subtraction can't wrap. With size 10 and len 4 the
            // reads return 4, 4, 2 and then 0, which marks the end.
            uint64_t n = std::min<uint64_t>(len, r->size - r->done);
            std::memset(data, r->byte, n);
            r->done += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = r->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return 2 * sizeof(int);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return -1;
    }
}

}  // namespace

ZipWriter& ZipWriter::add(const std::string& name, std::string data, bool store) {
    entries_.push_back(Entry{name, std::move(data), store, false, 0, 0});
    return *this;
}

ZipWriter& ZipWriter::add_repeated(const std::string& name, uint64_t size, char byte) {
    entries_.push_back(Entry{name, {}, false, true, size, byte});
    return *this;
}

void ZipWriter::write(const std::filesystem::path& path) const {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr) << "zip_open " << err;
    // The pointers keep each Repeat at a fixed address while the vector grows, since libzip holds
    // the raw address.
    std::vector<std::unique_ptr<Repeat>> repeats;
    for (const auto& e : entries_) {
        zip_source_t* src = nullptr;
        if (e.repeated) {
            repeats.push_back(std::make_unique<Repeat>(Repeat{e.size, e.byte}));
            src = zip_source_function(z, repeat_source, repeats.back().get());
        } else {
            src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        }
        ASSERT_NE(src, nullptr);
        // Once added, src belongs to the archive. A name added twice is refused, which fails the
        // assertion below.
        zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << zip_strerror(z);
        if (e.store) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

}  // namespace vantorel::testing
