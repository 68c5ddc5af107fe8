// Seeded mutation run over the compound-file reader: valid files from the test writer are
// damaged at random (bytes, table entries set to special sector values, truncation, spliced
// sectors) and every result must be a clean error or a readable file. Run under the sanitizers
// it also catches out-of-bounds reads, overflow and leaks. The run is bounded by time:
// VANTOREL_FUZZ_SECONDS (default 3) and a fixed seed, VANTOREL_FUZZ_SEED, for replay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "extract/cfb_writer.h"
#include "extract/compound_file.h"

namespace vantorel::extract {
namespace {

using testing::CfbWriter;

std::vector<std::string> seeds() {
    std::vector<std::string> out;
    for (uint16_t major : {3, 4}) {
        CfbWriter w(CfbWriter::Options{major, false});
        w.stream("/A", "abc")
            .stream("/B", std::string(700, 'b'))
            .stream("/C", std::string(5000, 'c'));
        w.stream("/S/T/U", std::string(130, 'u')).storage("/E");
        out.push_back(w.build().bytes);
    }
    CfbWriter flat(CfbWriter::Options{3, true});
    for (int i = 0; i < 40; ++i) flat.stream("/N" + std::to_string(i), std::string(i * 37, 'n'));
    out.push_back(flat.build().bytes);
    return out;
}

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

void mutate(std::string& b, std::mt19937_64& rng) {
    static const uint32_t kSpecial[] = {0,          1,          2,          3,          0x7F,
                                        0xFFFFFFFA, 0xFFFFFFFB, 0xFFFFFFFC, 0xFFFFFFFD, 0xFFFFFFFE,
                                        0xFFFFFFFF, 0x80000000, 0x1000,     109,        4096};
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
    int rounds = 1 + static_cast<int>(pick(6));
    for (int r = 0; r < rounds && !b.empty(); ++r) {
        switch (pick(6)) {
            case 0:  // flip bits
                b[pick(b.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1: {  // a 32-bit field set to a special sector value
                uint64_t off = pick(b.size() / 4) * 4;
                uint32_t v = kSpecial[pick(std::size(kSpecial))];
                if (pick(3) == 0) v = static_cast<uint32_t>(pick(64));
                for (int k = 0; k < 4 && off + k < b.size(); ++k)
                    b[off + k] = static_cast<char>(v >> (8 * k));
                break;
            }
            case 2:  // truncate
                b.resize(pick(b.size() + 1));
                break;
            case 3: {  // copy one 512-byte block over another (duplicated tables, entries)
                if (b.size() < 1024) break;
                uint64_t blocks = b.size() / 512;
                uint64_t from = pick(blocks) * 512, to = pick(blocks) * 512;
                b.replace(to, 512, b.substr(from, 512));
                break;
            }
            case 4:  // a header field (first 76 bytes hold every count and start)
                b[pick(std::min<size_t>(b.size(), 76))] = static_cast<char>(rng());
                break;
            default:  // a directory-entry-sized region scrambled
                for (int k = 0; k < 16; ++k) b[pick(b.size())] = static_cast<char>(rng());
                break;
        }
    }
}

// Reads everything a parsed file offers and checks what the reader promises.
void exercise(const CompoundFile& f) {
    auto root = f.find("/");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->id, 0u);
    std::vector<CompoundEntry> pending{*root};
    size_t visited = 0;
    while (!pending.empty()) {
        CompoundEntry e = pending.back();
        pending.pop_back();
        ASSERT_LT(++visited, 100000u) << "the tree yields more entries than it can hold";
        if (e.is_storage) {
            for (auto& c : f.children(e)) pending.push_back(c);
            continue;
        }
        const uint64_t cap = 1 << 20;
        std::string out;
        Status st = f.read_into(e, cap, out);
        ASSERT_LE(out.size(), std::min(e.size, cap));
        if (st.ok()) {
            ASSERT_EQ(out.size(), std::min(e.size, cap));
        } else {
            ASSERT_FALSE(st.error().message().empty());
        }
    }
}

TEST(CompoundFileFuzz, DamagedFilesGiveErrorsOrReadableFiles) {
    const auto budget = std::chrono::seconds(env_number("VANTOREL_FUZZ_SECONDS", 3));
    const uint64_t seed = env_number("VANTOREL_FUZZ_SEED", 20240611);
    std::mt19937_64 rng(seed);
    const std::vector<std::string> corpus = seeds();
    for (const auto& s : corpus) {
        auto f = CompoundFile::from_bytes(s);
        ASSERT_TRUE(f.ok()) << f.error().message();
        exercise(*f);
    }
    const auto end = std::chrono::steady_clock::now() + budget;
    uint64_t iterations = 0, accepted = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::string input = corpus[rng() % corpus.size()];
        mutate(input, rng);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", iteration " + std::to_string(iterations));
        auto f = CompoundFile::from_bytes(input);
        if (f.ok()) {
            ++accepted;
            exercise(*f);
        } else {
            ASSERT_FALSE(f.error().message().empty());
        }
        if (HasFatalFailure()) return;
        ++iterations;
    }
    std::printf("compound-file mutation run: %llu inputs, %llu accepted\n",
                static_cast<unsigned long long>(iterations),
                static_cast<unsigned long long>(accepted));
}

}  // namespace
}  // namespace vantorel::extract
