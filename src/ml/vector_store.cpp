#include "ml/vector_store.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>

#include "core/clock.h"
#include "core/file_io.h"
#include "core/logging.h"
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

constexpr const char* kTarget = "app_lib::ml";
constexpr std::string_view kMagic = "VNE1";
constexpr size_t kHeaderSize = 5;
// A vector file larger than this is refused rather than read (several million vectors).
constexpr uint64_t kMaxVectorFileBytes = 16ull << 30;
// Below this many entries per thread, starting threads costs more than it saves.
constexpr size_t kMinEntriesPerThread = 8192;

// Set by the first dimension mismatch of a filtered search in this process.
std::atomic<bool> g_warned_dimension{false};

bool has_encrypted_header(std::string_view bytes) {
    return bytes.size() >= kHeaderSize && bytes.substr(0, 4) == kMagic && bytes[4] == '\0';
}

struct DotNorm {
    float dot;
    float norm2;
};

#if defined(__AVX2__) && defined(__FMA__)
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
    size_t i = 0;
    float dot = 0.0f;
    float norm2 = 0.0f;
#if defined(__AVX2__) && defined(__FMA__)
    __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps();
    __m256 n0 = _mm256_setzero_ps(), n1 = _mm256_setzero_ps();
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
    bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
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
        size_t common = std::min(e.vector.size(), query.size());
        DotNorm dn = dot_and_norm(e.vector.data(), e.vector.size(), query.data(), common);
        float entry_norm = std::sqrt(dn.norm2);
        float score = entry_norm < 1e-10f ? 0.0f : dn.dot / (query_norm * entry_norm);
        Candidate c{score, i};
        if (kept.size() < k) {
            kept.push_back(c);
            std::push_heap(kept.begin(), kept.end(), better);
        } else if (better(c, kept.front())) {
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
    static ThreadPool pool("vector-search", std::max(2u, std::thread::hardware_concurrency()) - 1);
    return pool;
}

template <typename Include>
std::vector<VectorHit> rank(const std::vector<VectorEntry>& entries, std::span<const float> query,
                            float query_norm, size_t top_k, Include include) {
    size_t n = entries.size();
    size_t k = std::min(top_k, n);
    size_t hw = std::max(1u, std::thread::hardware_concurrency());
    size_t parts = std::clamp<size_t>(n / kMinEntriesPerThread, 1, hw);
    std::vector<std::vector<Candidate>> kept(parts);
    for (auto& kv : kept) kv.reserve(std::min(k, n / parts + 1));
    auto run = [&](size_t p) {
        size_t begin = n * p / parts, end = n * (p + 1) / parts;
        score_range(entries, begin, end, query, query_norm, k, include, kept[p]);
    };
    std::vector<std::future<void>> pending;
    pending.reserve(parts - 1);
    for (size_t p = 1; p < parts; ++p)
        pending.push_back(search_pool().submit([&run, p] { run(p); }));
    run(0);
    for (auto& f : pending) f.get();
    std::vector<Candidate> all;
    for (auto& kv : kept) all.insert(all.end(), kv.begin(), kv.end());
    std::sort(all.begin(), all.end(), better);
    if (all.size() > k) all.resize(k);
    std::vector<VectorHit> hits;
    hits.reserve(all.size());
    for (const auto& c : all) {
        hits.push_back({entries[c.index].chunk_id, entries[c.index].file_id, c.score});
    }
    return hits;
}

// Reads the plaintext form, checking each length against what remains.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    Result<uint64_t> u64() {
        VANTOREL_TRY(need(8));
        uint64_t v;
        std::memcpy(&v, bytes_.data() + pos_, 8);
        pos_ += 8;
        return v;
    }
    Result<int64_t> i64() {
        VANTOREL_ASSIGN_OR_RETURN(uint64_t v, u64());
        return static_cast<int64_t>(v);
    }
    Status floats(uint64_t count, std::vector<float>& out) {
        if (count > remaining() / 4) return end_of_data(count * 4);
        out.resize(static_cast<size_t>(count));
        if (count > 0)
            std::memcpy(out.data(), bytes_.data() + pos_, static_cast<size_t>(count) * 4);
        pos_ += static_cast<size_t>(count) * 4;
        return {};
    }
    size_t remaining() const { return bytes_.size() - pos_; }

  private:
    Status need(uint64_t n) {
        if (n > remaining()) return end_of_data(n);
        return {};
    }
    Error end_of_data(uint64_t n) const {
        return make_error("vector data ends early: {} more bytes needed at byte {}, {} left", n,
                          pos_, remaining());
    }

    std::string_view bytes_;
    size_t pos_ = 0;
};

void put_u64(char*& p, uint64_t v) {
    std::memcpy(p, &v, 8);
    p += 8;
}

Result<VectorStore> decode_encrypted(std::string_view file, const DatabaseKey& key) {
    auto plain = decrypt(key, file.substr(kHeaderSize));
    if (!plain.ok()) return std::move(plain).error().context("decrypt vectors");
    return VectorStore::deserialize(*plain);
}

double megabytes(uint64_t bytes) {
    return static_cast<double>(bytes) / 1048576.0;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path p = path;
    p += std::string(suffix);
    return p;
}

}  // namespace

std::vector<VectorHit> VectorStore::search_filtered(
    std::span<const float> query, size_t top_k,
    const std::unordered_set<int64_t>* file_filter) const {
    if (entries.empty()) return {};
    if (query.size() != dimension) {
        if (!g_warned_dimension.exchange(true)) {
            VLOG_ERROR(kTarget,
                       "vector store dimension mismatch: store is {}-d, query is {}-d - semantic "
                       "search returns nothing until the index is re-embedded",
                       dimension, query.size());
        }
        return {};
    }
    float query_norm = norm_of(query);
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
    if (exclude_file) {
        int64_t skip = *exclude_file;
        return rank(entries, query, query_norm, top_k,
                    [skip](const VectorEntry& e) { return e.file_id != skip; });
    }
    return rank(entries, query, query_norm, top_k, [](const VectorEntry&) { return true; });
}

void VectorStore::remove_by_file_ids(std::span<const int64_t> file_ids) {
    if (file_ids.empty()) return;
    std::unordered_set<int64_t> ids(file_ids.begin(), file_ids.end());
    std::erase_if(entries, [&](const VectorEntry& e) { return ids.count(e.file_id) > 0; });
    entries.shrink_to_fit();
}

void VectorStore::remove_file(int64_t file_id) {
    std::erase_if(entries, [&](const VectorEntry& e) { return e.file_id == file_id; });
}

std::vector<const VectorEntry*> VectorStore::get_vectors_by_file(int64_t file_id) const {
    std::vector<const VectorEntry*> out;
    for (const auto& e : entries) {
        if (e.file_id == file_id) out.push_back(&e);
    }
    return out;
}

std::string VectorStore::serialize() const {
    size_t size = 16;
    for (const auto& e : entries) size += 24 + 4 * e.vector.size();
    std::string out(size, '\0');
    char* p = out.data();
    put_u64(p, entries.size());
    for (const auto& e : entries) {
        put_u64(p, static_cast<uint64_t>(e.chunk_id));
        put_u64(p, static_cast<uint64_t>(e.file_id));
        put_u64(p, e.vector.size());
        if (!e.vector.empty()) std::memcpy(p, e.vector.data(), 4 * e.vector.size());
        p += 4 * e.vector.size();
    }
    put_u64(p, dimension);
    return out;
}

Result<VectorStore> VectorStore::deserialize(std::string_view bytes) {
    Reader in(bytes);
    VANTOREL_ASSIGN_OR_RETURN(uint64_t count, in.u64());
    VectorStore store;
    // The count is not trusted for allocation: each entry takes at least 24 bytes.
    store.entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, in.remaining() / 24)));
    for (uint64_t i = 0; i < count; ++i) {
        VectorEntry e;
        VANTOREL_ASSIGN_OR_RETURN(e.chunk_id, in.i64());
        VANTOREL_ASSIGN_OR_RETURN(e.file_id, in.i64());
        VANTOREL_ASSIGN_OR_RETURN(uint64_t length, in.u64());
        VANTOREL_TRY(in.floats(length, e.vector));
        store.entries.push_back(std::move(e));
    }
    VANTOREL_ASSIGN_OR_RETURN(store.dimension, in.u64());
    return store;
}

Result<VectorStore> VectorStore::load(const fs::path& path, const DatabaseKey& key) {
    VANTOREL_ASSIGN_OR_RETURN(std::string file, read_file_bounded(path, kMaxVectorFileBytes));
    if (!has_encrypted_header(file)) {
        return make_error("vector file {} is not encrypted", path.string());
    }
    VANTOREL_ASSIGN_OR_RETURN(VectorStore store, decode_encrypted(file, key));
    VLOG_INFO(kTarget, "Loaded vector store: {} vectors", store.entries.size());
    return store;
}

Status VectorStore::save(const fs::path& path, const DatabaseKey& key) const {
    return write_vector_file(path, serialize(), entries.size(), key);
}

Status write_vector_file(const fs::path& path, std::string plaintext, size_t entry_count,
                         const DatabaseKey& key) {
    auto sealed = encrypt(key, plaintext);
    std::string().swap(plaintext);
    if (!sealed.ok()) return std::move(sealed).error().context("encrypt vectors");
    const std::string blob = std::move(sealed).value();
    static constexpr char kHeader[kHeaderSize] = {'V', 'N', 'E', '1', '\0'};
    VANTOREL_TRY(write_file_atomic_parts(path, {std::string_view(kHeader, kHeaderSize), blob}));
    VLOG_INFO(kTarget, "Saved encrypted vector store: {} vectors, {:.1f} MB on disk", entry_count,
              megabytes(kHeaderSize + blob.size()));
    return {};
}

namespace {

// Keeps an unreadable vector file for recovery instead of letting the next save replace it.
void set_aside(const fs::path& path) {
    fs::path aside = with_suffix(path, ".unreadable-" + std::to_string(system_clock()->unix_ms()));
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) {
        VLOG_ERROR(kTarget, "Could not move the unreadable vector store {} aside: {}",
                   path.string(), ec.message());
    } else {
        VLOG_WARN(kTarget, "Moved the unreadable vector store {} to {}", path.string(),
                  aside.string());
    }
}

void mark_sealed(const fs::path& marker) {
    std::error_code ec;
    if (fs::exists(marker, ec)) return;
    if (auto st = write_file_atomic(marker, ""); !st.ok()) {
        VLOG_WARN(kTarget, "Could not write {}: {}", marker.string(), st.error().message());
    }
}

}  // namespace

OpenedVectorStore open_vector_store_reporting(const fs::path& path, uint64_t dimension,
                                              const DatabaseKey& key) {
    fs::path marker = with_suffix(path, ".sealed");
    auto unreadable = [&](std::string why) {
        set_aside(path);
        return OpenedVectorStore{VectorStore(dimension), false, std::move(why)};
    };
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        mark_sealed(marker);  // nothing to migrate from here on
        return {VectorStore(dimension), false, std::nullopt};
    }
    auto file = read_file_bounded(path, kMaxVectorFileBytes);
    if (!file.ok()) return unreadable(file.error().message());
    if (has_encrypted_header(*file)) {
        auto store = decode_encrypted(*file, key);
        mark_sealed(marker);
        if (!store.ok()) return unreadable(store.error().message());
        return {std::move(store).value(), true, std::nullopt};
    }
    if (fs::exists(marker, ec)) {
        return unreadable(fmt::format(
            "{} is not encrypted, but this installation already writes encrypted vector files; "
            "not using it",
            path.string()));
    }
    VLOG_INFO(kTarget,
              "Vector store at {} is in legacy plaintext format; will be re-encrypted on next "
              "save",
              path.string());
    auto store = VectorStore::deserialize(*file);
    if (!store.ok()) {
        mark_sealed(marker);
        return unreadable(store.error().message());
    }
    // The one-time migration: write the encrypted form now, then stop trusting plaintext.
    if (auto st = store->save(path, key); st.ok()) {
        mark_sealed(marker);
    } else {
        VLOG_WARN(kTarget, "Could not re-encrypt the vector store {}: {}", path.string(),
                  st.error().message());
    }
    return {std::move(store).value(), true, std::nullopt};
}

VectorStore open_vector_store(const fs::path& path, uint64_t dimension, const DatabaseKey& key) {
    OpenedVectorStore opened = open_vector_store_reporting(path, dimension, key);
    if (opened.failure) {
        VLOG_ERROR(kTarget, "Failed to load vector store {}: {}", path.string(), *opened.failure);
    } else if (opened.from_file) {
        VLOG_INFO(kTarget, "Loaded vector store: {} vectors", opened.store.entries.size());
    }
    return std::move(opened.store);
}

}  // namespace vantorel::ml
