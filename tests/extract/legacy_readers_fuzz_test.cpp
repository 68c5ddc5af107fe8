// Seeded mutation run over the Word, PowerPoint and Outlook readers: the streams of the sample
// files are damaged at random and packed again, so the damage reaches the format parsers
// rather than the container checks. Every damaged file must still give a record (text plus a
// metadata object with a type or a container), never an error. Bounded by
// VANTOREL_FUZZ_SECONDS (default 3, shared by the three formats); VANTOREL_FUZZ_SEED replays.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>

#include "extract/compound_file.h"
#include "extract/legacy.h"
#include "extract/legacy_fixtures.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using Streams = std::map<std::string, std::string>;

// Flattens a compound file into a map from stream path to bytes, walking the storage tree with an
// explicit stack. The root has an empty path, so a stream directly below it gets a key like
// "/Name" and a nested one "/Storage/Name". If the file does not open, the test is marked failed
// and the map stays empty, which the caller catches with its own assertion.
Streams streams_of(const std::string& file) {
    Streams out;
    auto cfb = CompoundFile::from_bytes(file);
    EXPECT_TRUE(cfb.ok());
    if (!cfb.ok()) return out;
    std::vector<std::pair<std::string, CompoundEntry>> pending{{"", *cfb->find("/")}};
    while (!pending.empty()) {
        // The binding copies the pair, so path and e stay valid after pop_back and while
        // emplace_back may reallocate the stack.
        auto [path, e] = pending.back();
        pending.pop_back();
        for (const CompoundEntry& c : cfb->children(e)) {
            if (c.is_storage) {
                pending.emplace_back(path + "/" + c.name, c);
            } else {
                std::string bytes;
                EXPECT_TRUE(cfb->read_into(c, UINT64_MAX, bytes).ok());
                out[path + "/" + c.name] = bytes;
            }
        }
    }
    return out;
}

// Applies one to four random edits in place. An empty stream is left alone, and the loop checks
// again before each round because a truncation can leave nothing, and the edits take a remainder
// by b.size(). The draws come from the caller's generator, so adding or reordering a draw changes
// what a given seed produces.
void damage(std::string& b, std::mt19937_64& rng) {
    // Small numbers and the edges of 8, 16 and 32 bit integers, written over fields that may be
    // read as counts, lengths or offsets.
    static const uint32_t kValues[] = {0,      1,          2,          7,          8,
                                       16,     0x7F,       0x80,       0xFF,       0x1000,
                                       0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    if (b.empty()) return;
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds && !b.empty(); ++r) {
        switch (rng() % 4) {
            case 0:
                // The shift is 0 to 7, so exactly one bit of the byte changes and the edit is
                // never a no-op.
                b[rng() % b.size()] ^= static_cast<char>(1u << (rng() % 8));
                break;
            case 1: {
                const size_t at = rng() % b.size();
                const uint32_t v = kValues[rng() % std::size(kValues)];
                // Stores the value low byte first and stops at the end of the stream: 0x1000
                // becomes 00 10 00 00, and at the second last byte only 00 10 is written.
                for (size_t k = 0; k < 4 && at + k < b.size(); ++k)
                    b[at + k] = static_cast<char>(v >> (8 * k));
                break;
            }
            case 2:
                // The new length is between 0 and the current size inclusive, so this only
                // shortens, keeps or empties the stream.
                b.resize(rng() % (b.size() + 1));
                break;
            default:  // a run of bytes copied elsewhere: repeated records, pieces, entries
                if (b.size() > 16) {
                    // With more than 16 bytes, len is at most half the size, so both remainders
                    // below have a nonzero divisor. For 17 bytes len is 1 to 8 and the offsets
                    // stay under 17 - len. substr makes a copy first, so overlapping runs are
                    // fine, and the stream keeps its size.
                    const size_t len = 1 + rng() % std::min<size_t>(64, b.size() / 2);
                    const size_t from = rng() % (b.size() - len), to = rng() % (b.size() - len);
                    b.replace(to, len, b.substr(from, len));
                }
                break;
        }
    }
}

// Reads a decimal number from the environment; an unset or empty variable gives the fallback.
uint64_t legacy_readers_fuzz_env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Format {
    const char* extension;
    std::string (*sample)();
    Reader reader;
};

TEST(LegacyReadersFuzz, DamagedStreamsStillGiveARecord) {
    const Format formats[] = {{"doc", testing::sample_doc, ole2::extract_doc},
                              {"ppt", testing::sample_ppt, ole2::extract_ppt},
                              {"msg", testing::sample_msg, ole2::extract_msg}};
    // Multiplying before dividing keeps fractions of a second: the default 3 gives each format
    // 1000 ms, and a setting of 1 gives 333 ms instead of 0.
    const auto budget = std::chrono::milliseconds(
        legacy_readers_fuzz_env_number("VANTOREL_FUZZ_SECONDS", 3) * 1000 / 3);
    const uint64_t seed = legacy_readers_fuzz_env_number("VANTOREL_FUZZ_SEED", 20240611);
    std::mt19937_64 rng(seed);
    testing::TempDir dir;
    for (const Format& f : formats) {
        const Streams streams = streams_of(f.sample());
        ASSERT_FALSE(streams.empty());
        const auto path = dir / (std::string("fuzz.") + f.extension);
        // The deadline is tested between inputs, so a format can overrun its share by the time of
        // one input.
        const auto end = std::chrono::steady_clock::now() + budget;
        uint64_t iterations = 0;
        while (std::chrono::steady_clock::now() < end) {
            // Each input starts again from the intact streams, so damage does not pile up from one
            // iteration to the next.
            Streams damaged = streams;
            // The stream is drawn anew for each hit, so two hits may land on the same one.
            const int hits = 1 + static_cast<int>(rng() % 2);
            for (int h = 0; h < hits; ++h) {
                auto it = damaged.begin();
                std::advance(it, rng() % damaged.size());
                damage(it->second, rng);
            }
            testing::CfbWriter w;
            for (const auto& [p, bytes] : damaged) w.stream(p, bytes);
            testing::write_file(path, w.build().bytes);
            // Adds the format, seed and iteration to the message of an assertion that fails in
            // this pass of the loop.
            SCOPED_TRACE(std::string(f.extension) + " seed " + std::to_string(seed) +
                         ", iteration " + std::to_string(iterations));
            auto r = f.reader(path, {});
            // A failed ASSERT leaves the whole test, so the formats after it are not run. This one
            // must come first, since the checks below dereference r.
            ASSERT_TRUE(r.ok()) << r.error().message();
            ASSERT_TRUE(r->metadata && r->metadata->is_object());
            ASSERT_TRUE(r->metadata->contains("type") || r->metadata->contains("container"));
            // Even when the damage destroys the readable content, the reader has to put some text
            // in the record.
            ASSERT_FALSE(r->text.empty());
            ++iterations;
        }
        std::printf("%s reader mutation run: %llu inputs\n", f.extension,
                    static_cast<unsigned long long>(iterations));
    }
}

}  // namespace
}  // namespace vantorel::extract
