/*
 * Answers page and file requests with a status, headers and a body. Pages are read from the asset
 * table into memory, and HTML gets a fresh nonce for each response. Files must first resolve
 * inside the asset scope and are handed on as an open descriptor with an offset and a length, so
 * their content is not read here. A failed lookup becomes a plain-text 404 or 403 response.
 */
#include "app/page_server.h"

#include <fmt/format.h>

#include <random>

#include "app/byte_range.h"

#include "core/file_io.h"
#include "core/logging.h"

namespace vantorel {

namespace {

constexpr const char* kPageServerLogTarget = "app_lib::assets";

std::string new_nonce() {
    std::random_device rd;
    static const char* kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // 62 is the length of kChars (26 + 26 + 10), so the index stays inside it; 22 draws allow
    // 62^22 values, about 2^131.
    for (int i = 0; i < 22; ++i) out += kChars[rd() % 62];
    return out;
}

SchemeResponse text(int status, std::string body) {
    return SchemeResponse{status, "text/plain; charset=utf-8", std::move(body), {}, std::nullopt};
}

}  // namespace

PageServer::PageServer(const AssetTable& assets, const AssetScope& scope, std::string csp)
    : assets_(assets), scope_(scope), csp_(std::move(csp)) {}

SchemeResponse PageServer::page(const std::string& path) const {
    std::string key = AssetTable::key_for(path);
    auto bytes = assets_.read(key);
    if (!bytes.ok()) {
        // A key that exists but cannot be read is logged, while an unknown key is not; the page
        // gets the same 404 for both.
        if (assets_.find(key) != nullptr)
            VLOG_ERROR(kPageServerLogTarget, "[Vantorel] {}", bytes.error().message());
        return text(404, "not found");
    }
    SchemeResponse r;
    r.mime = std::string(mime_type_for(key));
    r.body = std::move(bytes).value();
    if (key.ends_with(".html")) {
        std::string nonce = new_nonce();
        // Each placeholder in the page gets the same nonce, and the search resumes behind the
        // inserted text, so that text is not scanned again.
        for (size_t pos = r.body.find(kNoncePlaceholder); pos != std::string::npos;
             pos = r.body.find(kNoncePlaceholder, pos + nonce.size()))
            r.body.replace(pos, kNoncePlaceholder.size(), nonce);
        r.headers.emplace_back("Content-Security-Policy", csp_);
    }
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
}

SchemeResponse PageServer::file(const std::string& path, const std::string& range_header) const {
    auto resolved = scope_.resolve(path);
    if (!resolved.ok()) {
        VLOG_WARN(kPageServerLogTarget, "[Vantorel] refused a file outside the asset scope: {}",
                  log_escape(resolved.error().message()));
        return text(403, "forbidden");
    }
    // The descriptor checked here is the one streamed: no second open by name that a link
    // swapped in meanwhile could redirect.
    auto opened = open_regular_file(*resolved);
    if (!opened.ok()) return text(404, "not found");
    // Taken from the opened file's own status, so the range and the headers describe the file that
    // is streamed.
    const uint64_t size = static_cast<uint64_t>(opened->status.st_size);
    const ByteRange range = parse_byte_range(range_header, size);
    SchemeResponse r;
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // Returns before the descriptor moves into the response, so no file body is attached.
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
        r.status = 416;
        r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return r;
    }
    r.mime = std::string(mime_type_for(resolved->string()));
    // Starts as the whole file, and only a partial range narrows it: with first 200 and last 299
    // of 1000 bytes, the offset is 200 and the header reads bytes 200-299/1000.
    FileBody body{std::move(opened->fd), 0, size};
    if (range.kind == ByteRange::Kind::Partial) {
        r.status = 206;
        body.offset = range.first;
        body.length = range.length();
        r.headers.emplace_back("Content-Range",
                               fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    }
    r.file = std::move(body);
    return r;
}

}  // namespace vantorel
