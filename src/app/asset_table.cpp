/*
 * Serves files from an in-memory table of Brotli streams. A request path becomes a key in
 * `key_for`; `read` then looks the key up through `find` and decompresses the entry afresh for
 * each call, keeping no copy. The lookup depends on the order the constructor puts the entries in.
 * `mime_type_for` stands apart from the table and judges by the path's extension alone.
 */
#include "app/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vantorel {

namespace {
// No embedded file comes near this; it bounds the allocation for a damaged entry.
constexpr uint64_t kMaxAssetSize = 64ull << 20;
}  // namespace

// Entries may come in any order. The sort is what lets `find` search by halves, so nothing may
// reorder `entries_` afterwards.
AssetTable::AssetTable(std::vector<AssetEntry> entries) : entries_(std::move(entries)) {
    std::sort(entries_.begin(), entries_.end(),
              [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
}

// The cut comes before the tests, so "/?x=1" ends as "/index.html" and "/a.js?v=2#top" as "/a.js";
// a bare "a.css" gains its slash. Percent escapes are not decoded: they must stand in the table's
// path as written.
std::string AssetTable::key_for(std::string_view request_path) {
    size_t cut = request_path.find_first_of("?#");
    if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
    if (request_path.empty() || request_path == "/") return "/index.html";
    if (request_path.front() != '/') return "/" + std::string(request_path);
    return std::string(request_path);
}

const AssetEntry* AssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.path < k; });
    // For a missing key the search stops at the next greater path or at the end, so the path
    // itself must still be compared.
    if (it == entries_.end() || it->path != key) return nullptr;
    return &*it;
}

Result<std::string> AssetTable::read(std::string_view key) const {
    const AssetEntry* e = find(key);
    if (e == nullptr) return make_error("no embedded file {}", key);
    auto bytes = brotli_decompress(e->compressed, e->size);
    // The decompression errors do not say which file they concern; the key is added here.
    if (!bytes.ok()) return std::move(bytes).error().context(fmt::format("reading {}", key));
    return bytes;
}

std::string_view mime_type_for(std::string_view path) {
    // The media types matter for previews too: files are served with nosniff, so a clip
    // under application/octet-stream would never play.
    static const std::array<std::pair<std::string_view, std::string_view>, 31> kTypes = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".bmp", "image/bmp"},
        {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},
        {".webm", "video/webm"},
        {".ogv", "video/ogg"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".m4a", "audio/mp4"},
        {".aac", "audio/aac"},
        {".ogg", "audio/ogg"},
        {".oga", "audio/ogg"},
        {".opus", "audio/ogg"},
        {".flac", "audio/flac"},
        {".pdf", "application/pdf"},
        {".md", "text/plain; charset=utf-8"},
    }};
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // The dot counts only inside the last path segment: "/v1.2/readme" has its dot before the
    // slash and so has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot));
    // Lower-cased so that "CLIP.MP4" matches ".mp4". The cast to unsigned char is needed because
    // `std::tolower` is undefined for negative values, which bytes above 127 can be.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kTypes)
        if (e == ext) return type;
    return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::string_view compressed, uint64_t size) {
    // Checked before the buffer is made, since `size` decides the allocation. Exactly 64 MiB still
    // passes.
    if (size > kMaxAssetSize) return make_error("entry too large ({} bytes)", size);
    std::string out(size, '\0');
    // Goes in as the room available and comes back as the number of bytes written. A stream longer
    // than `size` fails in the decoder for want of room; a shorter one succeeds there and is
    // caught by the comparison below.
    size_t out_size = out.size();
    auto rc = BrotliDecoderDecompress(compressed.size(),
                                      reinterpret_cast<const uint8_t*>(compressed.data()),
                                      &out_size, reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS) return Error("damaged Brotli stream");
    if (out_size != size)
        return make_error("damaged entry: {} bytes instead of {}", out_size, size);
    return out;
}

}  // namespace vantorel
