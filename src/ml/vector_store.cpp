/*
 * Keeps embedding vectors in memory, ranks them against a query by cosine similarity, and moves
 * them to and from an encrypted file. A search scores every entry with `dot_and_norm`, keeps the
 * best of each part in a small heap, and merges the parts in `rank`, on pool threads when the
 * store is large. Loading runs the other way from saving: `decode_encrypted` feeds decrypted
 * pieces to `PlainParser`, while `VectorFileImage` lays the whole plaintext form in one buffer and
 * seals it there. `serialize_to`, `serialized_size` and `PlainParser` describe the same byte
 * layout and have to change together. Opening at start-up goes through
 * `open_vector_store_reporting`, which also migrates plaintext files and moves unreadable ones
 * aside.
 */
#include "ml/vector_store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "core/clock.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/os_error.h"
#include "core/secure_memory.h"
#include "core/system_info.h"
#include "core/task_runtime.h"
#include "security/blob_cipher.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace vantorel::ml {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little,
              "the vector file is little-endian and is copied as such");

namespace {

constexpr const char* kVectorStoreLogTarget = "app_lib::ml";
constexpr std::string_view kMagic = "VNE1";
// Has to stay `kMagic.size() + 1`: the image builder writes the zero byte at index `kMagic.size()`
// and puts the nonce right behind it.
constexpr size_t kHeaderSize = 5;
// A vector file larger than this is refused rather than read (several million vectors).
constexpr uint64_t kMaxVectorFileBytes = 16ull << 30;
// Below this many entries per thread, starting threads costs more than it saves.
constexpr size_t kMinEntriesPerThread = 8192;

bool has_encrypted_header(std::string_view bytes) {
    return bytes.size() >= kHeaderSize && bytes.substr(0, 4) == kMagic && bytes[4] == '\0';
}

struct DotNorm {
    float dot;
    float norm2;
};

#if defined(__AVX2__) && defined(__FMA__)
// Adds the eight lanes by folding the vector in half, then adding neighbours twice. For lanes 1 to
// 8 the fold gives 6, 8, 10, 12, the first add gives 14, 22, 14, 22, and the second leaves 36 in
// the lowest lane.
float hsum(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v);
    __m128 hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    lo = _mm_hadd_ps(lo, lo);
    lo = _mm_hadd_ps(lo, lo);
    return _mm_cvtss_f32(lo);
}
#endif

// The dot product over the first `common` components and the squared norm of all `len`
// components of `e`, in one pass over the entry.
DotNorm dot_and_norm(const float* e, size_t len, const float* q, size_t common) {
    // `i` runs on through all the loops below, each taking up where the one before stopped.
    // `common` must not exceed `len` or the length of `q`. With `common` at 20, one round of 16
    // runs, the round of 8 does not fit, and the scalar loop takes the last 4. The vector build
    // adds in another order than the scalar one, so the last bits of a score can differ between
    // them.
    size_t i = 0;
    float dot = 0.0f;
    float norm2 = 0.0f;
#if defined(__AVX2__) && defined(__FMA__)
    __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps();
    __m256 n0 = _mm256_setzero_ps(), n1 = _mm256_setzero_ps();
    // Two independent pairs of sums let the multiply-adds overlap instead of each waiting for the
    // one before. The loads are the unaligned kind because a `std::vector<float>` does not promise
    // 32-byte alignment.
    for (; i + 16 <= common; i += 16) {
        __m256 a = _mm256_loadu_ps(e + i), b = _mm256_loadu_ps(e + i + 8);
        d0 = _mm256_fmadd_ps(a, _mm256_loadu_ps(q + i), d0);
        d1 = _mm256_fmadd_ps(b, _mm256_loadu_ps(q + i + 8), d1);
        n0 = _mm256_fmadd_ps(a, a, n0);
        n1 = _mm256_fmadd_ps(b, b, n1);
    }
    for (; i + 8 <= common; i += 8) {
        __m256 a = _mm256_loadu_ps(e + i);
        d0 = _mm256_fmadd_ps(a, _mm256_loadu_ps(q + i), d0);
        n0 = _mm256_fmadd_ps(a, a, n0);
    }
    // This assigns rather than adds, so it has to come before the scalar loop that adds the
    // leftover products to `dot`. The norm lanes are summed later, because the components past
    // `common` still go into `n0`.
    dot = hsum(_mm256_add_ps(d0, d1));
#endif
    for (; i < common; ++i) {
        dot += e[i] * q[i];
        norm2 += e[i] * e[i];
    }
#if defined(__AVX2__) && defined(__FMA__)
    for (; i + 8 <= len; i += 8) {
        __m256 a = _mm256_loadu_ps(e + i);
        n0 = _mm256_fmadd_ps(a, a, n0);
    }
    norm2 += hsum(_mm256_add_ps(n0, n1));
#endif
    for (; i < len; ++i) norm2 += e[i] * e[i];
    return {dot, norm2};
}

// With `common` at 0 no product is formed and the second pointer is never read, so the vector can
// stand in for both arguments.
float norm_of(std::span<const float> v) {
    return std::sqrt(dot_and_norm(v.data(), v.size(), v.data(), 0).norm2);
}

struct Candidate {
    float score;
    size_t index;
};

// The ranking order: higher scores first, NaN after every number, store order between
// equals. A strict total order, so sorting and selecting agree with a stable sort.
bool better(const Candidate& a, const Candidate& b) {
    // A plain `>` is false both ways when one side is NaN. NaN would then count as equivalent to
    // 0.9 and to 0.5 although those two differ, which is not an order that `std::sort` or the heap
    // functions accept.
    bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    // With exactly one NaN, `a` wins when `b` is the NaN.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.index < b.index;
}

// Scores entries [begin, end) and keeps the best `k` of them in `kept` (a heap whose top is
// the worst kept).
template <typename Include>
void score_range(const std::vector<VectorEntry>& entries, size_t begin, size_t end,
                 std::span<const float> query, float query_norm, size_t k, Include include,
                 std::vector<Candidate>& kept) {
    for (size_t i = begin; i < end; ++i) {
        const VectorEntry& e = entries[i];
        if (!include(e)) continue;
        // When the widths agree this is simply the width. Otherwise the components past the
        // shorter vector count as zero in the dot product, while the entry's norm still covers all
        // of its components.
        size_t common = std::min(e.vector.size(), query.size());
        DotNorm dn = dot_and_norm(e.vector.data(), e.vector.size(), query.data(), common);
        float entry_norm = std::sqrt(dn.norm2);
        // For an entry (3, 4) and a query (1, 0) the dot product is 3 and the norms are 5 and 1,
        // so the score is 0.6. An entry of near-zero length has no direction and scores 0 instead
        // of dividing by almost nothing. A NaN norm fails the comparison and passes through as a
        // NaN score, which `better` ranks last.
        float score = entry_norm < 1e-10f ? 0.0f : dn.dot / (query_norm * entry_norm);
        Candidate c{score, i};
        // `k` must be at least 1, or `front()` below would look into an empty heap; the searches
        // return early when `top_k` is 0 or the store is empty. Passing `better` where the heap
        // functions expect "less" turns the heap over, so the front is the worst candidate kept
        // and one comparison decides whether a new one gets in.
        if (kept.size() < k) {
            kept.push_back(c);
            std::push_heap(kept.begin(), kept.end(), better);
        } else if (better(c, kept.front())) {
            // `pop_heap` only moves the worst candidate to the back, where the new one overwrites
            // it; `push_heap` then restores the heap. The size stays at `k`.
            std::pop_heap(kept.begin(), kept.end(), better);
            kept.back() = c;
            std::push_heap(kept.begin(), kept.end(), better);
        }
    }
}

// Workers for the parts of large searches, kept for the process so that a search does not
// pay for starting threads. Jobs never wait on one another, so concurrent searches of both
// stores share it safely; the calling thread always scores the first part itself.
ThreadPool& search_pool() {
    // Built on the first search that needs more than one part, so a process whose stores stay
    // below 16,384 entries starts no threads here. One CPU is left out for the calling thread, and
    // the `max` leaves at least one worker on a single-CPU machine.
    static ThreadPool pool("vector-search", std::max(2u, usable_cpu_count()) - 1);
    return pool;
}

template <typename Include>
std::vector<VectorHit> rank(const std::vector<VectorEntry>& entries, std::span<const float> query,
                            float query_norm, size_t top_k, Include include) {
    // The best `k` overall are contained in the union of each part's best `k`, so ranking the
    // parts separately and merging loses nothing. Candidates carry their index in the whole store,
    // so ties fall the same way however many parts there are.
    size_t n = entries.size();
    size_t k = std::min(top_k, n);
    size_t hw = usable_cpu_count();
    // 50,000 entries give 50,000 / 8192 = 6 parts if there are that many CPUs. Anything under
    // 16,384 entries gives one part and runs wholly on the calling thread.
    size_t parts = std::clamp<size_t>(n / kMinEntriesPerThread, 1, hw);
    std::vector<std::vector<Candidate>> kept(parts);
    // A part holds at most `n / parts + 1` entries, so a huge `top_k` does not reserve more than
    // the part can fill.
    for (auto& kv : kept) kv.reserve(std::min(k, n / parts + 1));
    auto run = [&](size_t p) {
        // Neighbouring parts share a boundary because both compute it with the same formula, so no
        // entry is skipped or scored twice even when `n` does not divide evenly. For 50,000
        // entries in 6 parts, part 1 covers 8333 up to 16,666 and part 2 starts at 16,666.
        size_t begin = n * p / parts, end = n * (p + 1) / parts;
        score_range(entries, begin, end, query, query_norm, k, include, kept[p]);
    };
    std::vector<std::future<void>> pending;
    pending.reserve(parts - 1);
    for (size_t p = 1; p < parts; ++p)
        pending.push_back(search_pool().submit([&run, p] { run(p); }));
    run(0);
    // The jobs refer to `run` and `kept` in this frame, so their results may be read, and the
    // frame left, only after every one has finished. `get` also rethrows an exception raised in a
    // job.
    for (auto& f : pending) f.get();
    std::vector<Candidate> all;
    for (auto& kv : kept) all.insert(all.end(), kv.begin(), kv.end());
    // The kept lists are heaps, not sorted lists, so even a single part has to be sorted here.
    std::sort(all.begin(), all.end(), better);
    if (all.size() > k) all.resize(k);
    std::vector<VectorHit> hits;
    hits.reserve(all.size());
    for (const auto& c : all) {
        hits.push_back({entries[c.index].chunk_id, entries[c.index].file_id, c.score});
    }
    return hits;
}

// Builds a store from its plaintext form as the form arrives, in pieces of any size. The
// form's whole size is known first, so every count and length is checked against the bytes
// the form has left before anything is allocated, exactly as over one buffer. The first error
// ends the parse; later pieces are then ignored.
class PlainParser {
  public:
    explicit PlainParser(uint64_t total) : total_(total) {}

    // Copies floats straight into the entry being built and gathers every other value in `field_`,
    // since a piece may end in the middle of either. Once the dimension has been taken the rest of
    // the input is ignored.
    void feed(std::string_view piece) {
        while (!piece.empty() && !error_ && step_ != Step::Tail) {
            if (step_ == Step::Floats) {
                // Works in bytes because a piece can end inside a float. For a 384-wide vector of
                // 1536 bytes with 1000 still to come, the copy goes to offset 536.
                const size_t n = std::min<uint64_t>(piece.size(), float_bytes_left_);
                std::memcpy(reinterpret_cast<char*>(current_.vector.data()) +
                                (current_.vector.size() * 4 - float_bytes_left_),
                            piece.data(), n);
                piece.remove_prefix(n);
                pos_ += n;
                float_bytes_left_ -= n;
                if (float_bytes_left_ == 0) end_entry();
                continue;
            }
            // The size check runs once, at the first byte of a field. `pos_` moves only when the
            // field is complete, so an error names the byte where the field starts.
            if (field_have_ == 0 && !check(8)) return;
            const size_t n = std::min(piece.size(), 8 - field_have_);
            std::memcpy(field_ + field_have_, piece.data(), n);
            piece.remove_prefix(n);
            field_have_ += n;
            if (field_have_ < 8) return;
            pos_ += 8;
            field_have_ = 0;
            uint64_t v;
            std::memcpy(&v, field_, 8);
            take(v);
        }
    }

    // After the last piece.
    Result<VectorStore> finish() {
        if (error_) return std::move(*error_);
        // A form that stops exactly between two fields is caught here too, because `feed` does
        // nothing with an empty piece. Zero bytes in all gives "8 more bytes needed at byte 0, 0
        // left".
        if (step_ != Step::Tail) {
            // Fewer bytes came than announced: the size check of the field that was cut.
            const uint64_t need = step_ == Step::Floats ? float_bytes_left_ : 8 - field_have_;
            return make_error(ErrorCode::corrupt,
                              "vector data ends early: {} more bytes needed at byte {}, {} left",
                              need, pos_, total_ - pos_);
        }
        return std::move(store_);
    }

  private:
    // Count comes first, then ChunkId, FileId, Length and Floats repeat for each entry, and
    // Dimension leads to Tail. A count of zero goes from Count straight to Dimension.
    enum class Step { Count, ChunkId, FileId, Length, Floats, Dimension, Tail };

    uint64_t left() const { return total_ - pos_; }
    // Records the error as a side effect; `feed` stops at a set `error_` and `finish` returns it.
    bool check(uint64_t n) {
        if (n <= left()) return true;
        error_ = make_error(ErrorCode::corrupt,
                            "vector data ends early: {} more bytes needed at byte {}, {} left", n,
                            pos_, left());
        return false;
    }

    // Handles one complete 8-byte field. `pos_` is already past it, so `left()` here counts only
    // what follows the field.
    void take(uint64_t v) {
        switch (step_) {
            case Step::Count:
                count_ = v;
                // The count is not trusted for allocation: each entry takes at least 24 bytes.
                store_.entries.reserve(static_cast<size_t>(std::min<uint64_t>(v, left() / 24)));
                step_ = count_ == 0 ? Step::Dimension : Step::ChunkId;
                break;
            case Step::ChunkId:
                current_.chunk_id = static_cast<int64_t>(v);
                step_ = Step::FileId;
                break;
            case Step::FileId:
                current_.file_id = static_cast<int64_t>(v);
                step_ = Step::Length;
                break;
            case Step::Length:
                // Dividing what is left, rather than multiplying `v` by 4, keeps a huge length
                // from wrapping round and passing the check. Only a length that fits gets as far
                // as the `resize`.
                if (v > left() / 4) {
                    error_ = make_error(
                        ErrorCode::corrupt,
                        "vector data ends early: {} more bytes needed at byte {}, {} left", v * 4,
                        pos_, left());
                    return;
                }
                current_.vector.resize(static_cast<size_t>(v));
                float_bytes_left_ = v * 4;
                step_ = Step::Floats;
                // An empty vector has no float bytes to wait for, so its entry is closed at once.
                if (v == 0) end_entry();
                break;
            case Step::Dimension:
                store_.dimension = v;
                step_ = Step::Tail;
                break;
            // `feed` copies floats itself and stops at Tail, so neither step brings a field here.
            case Step::Floats:
            case Step::Tail:
                break;
        }
    }

    void end_entry() {
        store_.entries.push_back(std::move(current_));
        // Gives the next entry a fresh value instead of relying on what the move left behind.
        current_ = VectorEntry{};
        step_ = ++done_ == count_ ? Step::Dimension : Step::ChunkId;
    }

    const uint64_t total_;
    uint64_t pos_ = 0;  // bytes of the form taken so far
    Step step_ = Step::Count;
    char field_[8] = {};
    size_t field_have_ = 0;  // bytes of the current 8-byte field taken so far
    // Entries announced and entries completed; when they meet, the dimension is next.
    uint64_t count_ = 0, done_ = 0;
    VectorEntry current_;
    uint64_t float_bytes_left_ = 0;
    VectorStore store_;
    std::optional<Error> error_;
};

// Advances the caller's pointer, so successive calls write adjacent fields. `memcpy` is used
// because the target need not be aligned: in a file image the form starts after a 5-byte header
// and the nonce.
void put_u64(char*& p, uint64_t v) {
    std::memcpy(p, &v, 8);
    p += 8;
}

// The size of the pieces an encrypted file is read, decrypted and parsed in: small enough to
// stay in the cache, large enough that the calls cost nothing.
constexpr size_t kReadPiece = size_t{1} << 18;

// Reads exactly out.size() bytes; a file that ends first is an error.
Status read_exact(int fd, std::span<char> out, const fs::path& path) {
    size_t done = 0;
    while (done < out.size()) {
        // `read` may return fewer bytes than asked for, so the loop goes on from where it stopped.
        // A signal that interrupts it before any data arrives is no error, and the call is
        // repeated.
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because building the message makes calls that can change `errno`.
            const int err = errno;
            return make_error(error_code_for_errno(err), "cannot read {}: {}", path.string(),
                              std::strerror(err));
        }
        if (n == 0)
            return make_error(ErrorCode::corrupt, "cannot read {}: the file ended early",
                              path.string());
        done += static_cast<size_t>(n);
    }
    return {};
}

// The encrypted blob that follows the header of an open vector file of `size` bytes, read,
// decrypted and parsed piece by piece, so that neither the file nor its plaintext is ever held
// whole. A wrong key or a damaged file fails the tag check, which is reported before any
// error of the (then meaningless) plaintext.
Result<VectorStore> decode_encrypted(int fd, uint64_t size, const fs::path& path,
                                     const DatabaseKey& key) {
    // Adds the decryption context only to errors of the blob itself; a failed read is returned
    // under its own code and message.
    auto fail = [](Error e) { return std::move(e).context("decrypt vectors"); };
    // The descriptor must stand just past the header, where `open_vector_file` leaves it. That
    // function sets `encrypted` only for files of at least `kHeaderSize` bytes, so the subtraction
    // cannot wrap.
    const uint64_t blob = size - kHeaderSize;
    if (blob < kBlobOverhead)
        return fail(make_error(ErrorCode::corrupt,
                               "encrypted blob too short: {} bytes (need at least {})", blob,
                               kBlobOverhead));
    char nonce[kBlobNonceSize];
    if (Status st = read_exact(fd, nonce, path); !st) return std::move(st).error();
    auto decryptor = BlobDecryptor::start(key, std::string_view(nonce, sizeof nonce));
    if (!decryptor) return fail(std::move(decryptor).error());
    const uint64_t plain_size = blob - kBlobOverhead;
    // The parser sees plaintext before the tag has been checked, so it has to bear arbitrary
    // bytes. Its checks against `plain_size` keep a wrong key from causing huge allocations.
    PlainParser parser(plain_size);
    std::unique_ptr<char[]> piece(new char[kReadPiece]);
    Status result;
    for (uint64_t left = plain_size; left > 0 && result;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kReadPiece));
        result = read_exact(fd, std::span<char>(piece.get(), n), path);
        if (!result) break;
        // Decrypts over its own input, so one buffer serves for reading, decryption and parsing.
        result = decryptor->update(std::string_view(piece.get(), n), piece.get());
        if (!result) break;
        parser.feed(std::string_view(piece.get(), n));
        left -= n;
    }
    // The loop leaves by `break` rather than `return` so that this runs on failure as well: the
    // buffer holds decrypted bytes either way.
    wipe_secret(piece.get(), kReadPiece);
    if (!result) return std::move(result).error();
    char tag[kBlobTagSize];
    if (Status st = read_exact(fd, tag, path); !st) return std::move(st).error();
    // A wrong key reads as damage too: the tag cannot tell the two apart.
    if (Status st = decryptor->finish(std::string_view(tag, sizeof tag)); !st)
        return fail(std::move(st).error().with_code(ErrorCode::corrupt));
    return parser.finish();
}

// An open vector file: its descriptor and size, and whether it starts with the encrypted
// header (read already when it does).
struct OpenVectorFile {
    RegularFile file;
    uint64_t size = 0;
    bool encrypted = false;
};

// Refuses an oversized file before reading anything from it. A file shorter than the header counts
// as not encrypted, and whether it is usable is left to the caller. After a header has been read
// the descriptor stands behind it in both cases, so a plaintext file has to be read again from its
// start.
Result<OpenVectorFile> open_vector_file(const fs::path& path) {
    VANTOREL_ASSIGN_OR_RETURN(RegularFile file, open_regular_file(path));
    const auto size = static_cast<uint64_t>(file.status.st_size);
    if (size > kMaxVectorFileBytes)
        return make_error(ErrorCode::corrupt, "file too large: {} ({} bytes, limit {})",
                          path.string(), size, kMaxVectorFileBytes);
    OpenVectorFile out{std::move(file), size, false};
    if (size >= kHeaderSize) {
        char header[kHeaderSize];
        VANTOREL_TRY(read_exact(out.file.fd.get(), header, path));
        out.encrypted = has_encrypted_header(std::string_view(header, kHeaderSize));
    }
    return out;
}

double store_megabytes(uint64_t bytes) {
    return static_cast<double>(bytes) / 1048576.0;
}

// `+=` extends the file name itself, giving "vectors.bin.sealed", where `/=` would name a child of
// the path.
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path p = path;
    p += std::string(suffix);
    return p;
}

}  // namespace

std::vector<VectorHit> VectorStore::search_filtered(
    std::span<const float> query, size_t top_k,
    const std::unordered_set<int64_t>* file_filter) const {
    // Comes before the width check, so an empty store neither logs a mismatch nor uses up its
    // single warning.
    if (entries.empty()) return {};
    if (query.size() != dimension) {
        // `exchange` sets the flag and returns its old value, so only the first mismatch logs.
        // `admit` clears it when an empty store takes a new width, since a mismatch after that is
        // a new event.
        if (!std::exchange(warned_width_, true)) {
            VLOG_ERROR(kVectorStoreLogTarget,
                       "vector store dimension mismatch: store is {}-d, query is {}-d - semantic "
                       "search returns nothing until the index is re-embedded",
                       dimension, query.size());
        }
        return {};
    }
    float query_norm = norm_of(query);
    // A query of near-zero length has no direction, and its norm is a divisor in `score_range`.
    // Stopping at `top_k` of 0 also meets that function's need for `k` of at least 1.
    if (query_norm < 1e-10f || top_k == 0) return {};
    if (file_filter != nullptr) {
        return rank(entries, query, query_norm, top_k, [file_filter](const VectorEntry& e) {
            return file_filter->count(e.file_id) > 0;
        });
    }
    return rank(entries, query, query_norm, top_k, [](const VectorEntry&) { return true; });
}

std::vector<VectorHit> VectorStore::search_by_vector(std::span<const float> query, size_t top_k,
                                                     std::optional<int64_t> exclude_file) const {
    if (entries.empty() || query.size() != dimension) return {};
    float query_norm = norm_of(query);
    if (query_norm < 1e-10f || top_k == 0) return {};
    // The exclusion applies while scoring rather than to finished hits, so `top_k` hits still come
    // back when enough other entries exist.
    if (exclude_file) {
        int64_t skip = *exclude_file;
        return rank(entries, query, query_norm, top_k,
                    [skip](const VectorEntry& e) { return e.file_id != skip; });
    }
    return rank(entries, query, query_norm, top_k, [](const VectorEntry&) { return true; });
}

Status VectorStore::admit(std::span<const VectorEntry> batch) {
    if (batch.empty()) return {};
    // Every vector is compared with the first before anything changes, so a refused batch leaves
    // `dimension` and the warning flag as they were.
    const uint64_t width = batch.front().vector.size();
    for (const VectorEntry& e : batch) {
        if (e.vector.size() != width) {
            VLOG_ERROR(kVectorStoreLogTarget,
                       "refused a batch of {} vectors of mixed widths ({} and {})", batch.size(),
                       width, e.vector.size());
            return make_error(ErrorCode::invalid_argument,
                              "a batch of vectors of mixed widths ({} and {})", width,
                              e.vector.size());
        }
    }
    if (width == 0) {
        VLOG_ERROR(kVectorStoreLogTarget, "refused a batch of {} empty vectors", batch.size());
        return make_error(ErrorCode::invalid_argument, "a batch of empty vectors");
    }
    // An empty store of width 384 offered a batch of width 512 becomes 512 wide here, before any
    // entry is added. A caller that uses `admit` alone should follow it with the add under the
    // same lock.
    if (entries.empty() && width != dimension) {
        dimension = width;
        warned_width_ = false;
    }
    if (width != dimension) {
        VLOG_ERROR(kVectorStoreLogTarget,
                   "refused a batch of {} vectors {} wide: the store holds vectors {} wide",
                   batch.size(), width, dimension);
        return make_error(ErrorCode::invalid_argument,
                          "vectors {} wide do not fit a store of vectors {} wide", width,
                          dimension);
    }
    return {};
}

Status VectorStore::append(std::vector<VectorEntry> batch) {
    // Has to run before the first move, so that a refused batch adds nothing. The later growth can
    // move `entries`, which ends the life of pointers from `get_vectors_by_file`.
    VANTOREL_TRY(admit(batch));
    entries.reserve(entries.size() + batch.size());
    for (VectorEntry& e : batch) entries.push_back(std::move(e));
    return {};
}

void VectorStore::keep_one_width() {
    // Without entries there is nothing to judge by, so the recorded width stands.
    if (entries.empty()) return;
    std::unordered_map<uint64_t, size_t> widths;
    for (const VectorEntry& e : entries) ++widths[e.vector.size()];
    // The most common width; of equally common ones the widest.
    auto best = widths.begin();
    for (auto it = widths.begin(); it != widths.end(); ++it) {
        // The tie rule makes the choice independent of the map's unspecified order. With 900
        // vectors of 384 and 100 of 512 the width is 384; with 500 of each it is 512.
        if (it->second > best->second || (it->second == best->second && it->first > best->first))
            best = it;
    }
    const uint64_t width = best->first;
    if (widths.size() > 1) {
        const size_t before = entries.size();
        std::erase_if(entries, [width](const VectorEntry& e) { return e.vector.size() != width; });
        VLOG_WARN(kVectorStoreLogTarget,
                  "the vector file mixed widths: kept the {} vectors {} wide, dropped {} others",
                  entries.size(), width, before - entries.size());
    }
    if (width != dimension) {
        VLOG_WARN(kVectorStoreLogTarget,
                  "the vector file records a width of {} for vectors {} wide", dimension, width);
        dimension = width;
    }
}

void VectorStore::remove_by_file_ids(std::span<const int64_t> file_ids) {
    if (file_ids.empty()) return;
    // The set lets one pass over the entries test each id in constant time, and takes duplicate
    // ids without harm.
    std::unordered_set<int64_t> ids(file_ids.begin(), file_ids.end());
    std::erase_if(entries, [&](const VectorEntry& e) { return ids.count(e.file_id) > 0; });
    entries.shrink_to_fit();
}

void VectorStore::remove_file(int64_t file_id) {
    std::erase_if(entries, [&](const VectorEntry& e) { return e.file_id == file_id; });
}

// The pointers lead into `entries` and hold only until entries are added, removed or reallocated,
// so use them under the same lock as this call.
std::vector<const VectorEntry*> VectorStore::get_vectors_by_file(int64_t file_id) const {
    std::vector<const VectorEntry*> out;
    for (const auto& e : entries) {
        if (e.file_id == file_id) out.push_back(&e);
    }
    return out;
}

size_t VectorStore::serialized_size() const {
    // 16 bytes for the count and the dimension, and 24 per entry for its two ids and its length.
    // Two entries 384 wide give 16 + 2 * (24 + 1536) = 3136. `serialize_to` writes without bounds
    // checks, so this figure has to match it exactly.
    size_t size = 16;
    for (const auto& e : entries) size += 24 + 4 * e.vector.size();
    return size;
}

void VectorStore::serialize_to(char* p) const {
    put_u64(p, entries.size());
    for (const auto& e : entries) {
        put_u64(p, static_cast<uint64_t>(e.chunk_id));
        put_u64(p, static_cast<uint64_t>(e.file_id));
        put_u64(p, e.vector.size());
        // An empty vector may have a null `data()`, which `memcpy` does not allow even for zero
        // bytes.
        if (!e.vector.empty()) std::memcpy(p, e.vector.data(), 4 * e.vector.size());
        p += 4 * e.vector.size();
    }
    put_u64(p, dimension);
}

std::string VectorStore::serialize() const {
    std::string out(serialized_size(), '\0');
    serialize_to(out.data());
    return out;
}

Result<VectorStore> VectorStore::deserialize(std::string_view bytes) {
    // The whole form is one piece, so the announced size is the true one and a cut field is
    // reported against it.
    PlainParser parser(bytes.size());
    parser.feed(bytes);
    return parser.finish();
}

Result<VectorStore> VectorStore::load(const fs::path& path, const DatabaseKey& key) {
    VANTOREL_ASSIGN_OR_RETURN(OpenVectorFile file, open_vector_file(path));
    if (!file.encrypted) {
        return make_error(ErrorCode::corrupt, "vector file {} is not encrypted", path.string());
    }
    // `file` owns the descriptor and must outlive this call. The store comes back just as it was
    // recorded; `keep_one_width` is left to the caller.
    VANTOREL_ASSIGN_OR_RETURN(VectorStore store,
                              decode_encrypted(file.file.fd.get(), file.size, path, key));
    VLOG_INFO(kVectorStoreLogTarget, "Loaded vector store: {} vectors", store.entries.size());
    return store;
}

Status VectorStore::save(const fs::path& path, const DatabaseKey& key,
                         const FileSystem& fsys) const {
    VANTOREL_ASSIGN_OR_RETURN(VectorFileImage image, VectorFileImage::of(*this));
    return std::move(image).write(path, key, fsys);
}

Result<VectorFileImage> VectorFileImage::of(const VectorStore& store) {
    const size_t plain = store.serialized_size();
    VANTOREL_ASSIGN_OR_RETURN(PageBuffer bytes,
                              PageBuffer::make(kHeaderSize + kBlobOverhead + plain));
    std::memcpy(bytes.data(), kMagic.data(), kMagic.size());
    bytes.data()[kMagic.size()] = '\0';
    // Leaves a gap for the nonce in front, and the rest of the overhead stays free behind the form
    // for the tag. The plaintext thus already lies where the ciphertext will be.
    store.serialize_to(bytes.data() + kHeaderSize + kBlobNonceSize);
    return VectorFileImage(std::move(bytes), store.entries.size());
}

Status VectorFileImage::write(const fs::path& path, const DatabaseKey& key,
                              const FileSystem& fsys) && {
    // Taking the buffer out of the image frees it when this call ends, on failure too.
    PageBuffer bytes = std::move(bytes_);
    // The header stays outside the sealed part, so that a reader can recognise the file before
    // using a key.
    auto sealed = bytes.span().subspan(kHeaderSize);
    if (auto st = seal_in_place(key, sealed); !st) {
        return std::move(st).error().context("encrypt vectors");
    }
    // Mode 0600 lets only the owner read and write the file.
    VANTOREL_TRY(write_file_atomic_unbuffered(path, bytes.view(), 0600, fsys));
    VLOG_INFO(kVectorStoreLogTarget, "Saved encrypted vector store: {} vectors, {:.1f} MB on disk",
              entries_, store_megabytes(bytes.size()));
    return {};
}

namespace {

// Keeps an unreadable vector file for recovery instead of letting the next save replace it.
void set_aside(const fs::path& path) {
    fs::path aside = with_suffix(path, ".unreadable-" + std::to_string(system_clock()->unix_ms()));
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) {
        VLOG_ERROR(kVectorStoreLogTarget, "Could not move the unreadable vector store {} aside: {}",
                   path.string(), ec.message());
    } else {
        VLOG_WARN(kVectorStoreLogTarget, "Moved the unreadable vector store {} to {}",
                  path.string(), aside.string());
    }
}

// Only the marker's existence counts, so it is written empty, and an existing one is left alone. A
// failed write is just a warning: the next opening of an encrypted file tries again.
void mark_sealed(const fs::path& marker) {
    std::error_code ec;
    if (fs::exists(marker, ec)) return;
    if (auto st = write_file_atomic(marker, ""); !st.ok()) {
        VLOG_WARN(kVectorStoreLogTarget, "Could not write {}: {}", marker.string(),
                  st.error().message());
    }
}

}  // namespace

OpenedVectorStore open_vector_store_reporting(const fs::path& path, uint64_t dimension,
                                              const DatabaseKey& key) {
    fs::path marker = with_suffix(path, ".sealed");
    // The shared ending of each failure: the file is moved first, then an empty store goes back
    // with the reason.
    auto unreadable = [&](std::string why) {
        set_aside(path);
        return OpenedVectorStore{VectorStore(dimension), false, std::move(why)};
    };
    std::error_code ec;
    // `symlink_status` looks at the link itself, so a link whose target is gone does not pass for
    // a missing file.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        mark_sealed(marker);  // nothing to migrate from here on
        return {VectorStore(dimension), false, std::nullopt};
    }
    auto file = open_vector_file(path);
    if (!file.ok()) return unreadable(file.error().message());
    if (file->encrypted) {
        auto store = decode_encrypted(file->file.fd.get(), file->size, path, key);
        // Done before the result is looked at, because the header alone shows that encrypted files
        // are in use here, even if this one does not decrypt.
        mark_sealed(marker);
        if (!store.ok()) return unreadable(store.error().message());
        store->keep_one_width();
        return {std::move(store).value(), true, std::nullopt};
    }
    if (fs::exists(marker, ec)) {
        return unreadable(fmt::format(
            "{} is not encrypted, but this installation already writes encrypted vector files; "
            "not using it",
            path.string()));
    }
    VLOG_INFO(kVectorStoreLogTarget,
              "Vector store at {} is in legacy plaintext format; will be re-encrypted on next "
              "save",
              path.string());
    // The old form is read whole: it is met once, by the migration.
    auto bytes = read_file_bounded(path, kMaxVectorFileBytes);
    if (!bytes.ok()) return unreadable(bytes.error().message());
    auto store = VectorStore::deserialize(*bytes);
    if (!store.ok()) {
        mark_sealed(marker);
        return unreadable(store.error().message());
    }
    store->keep_one_width();
    // The one-time migration: write the encrypted form now, then stop trusting plaintext.
    if (auto st = store->save(path, key); st.ok()) {
        mark_sealed(marker);
    } else {
        VLOG_WARN(kVectorStoreLogTarget, "Could not re-encrypt the vector store {}: {}",
                  path.string(), st.error().message());
    }
    return {std::move(store).value(), true, std::nullopt};
}

VectorStore open_vector_store(const fs::path& path, uint64_t dimension, const DatabaseKey& key) {
    OpenedVectorStore opened = open_vector_store_reporting(path, dimension, key);
    // A missing file is neither a failure nor a load, so it logs nothing here.
    if (opened.failure) {
        VLOG_ERROR(kVectorStoreLogTarget, "Failed to load vector store {}: {}", path.string(),
                   *opened.failure);
    } else if (opened.from_file) {
        VLOG_INFO(kVectorStoreLogTarget, "Loaded vector store: {} vectors",
                  opened.store.entries.size());
    }
    return std::move(opened.store);
}

}  // namespace vantorel::ml
