#include "app/page_server.h"

#include <random>

#include "core/file_io.h"
#include "core/logging.h"

namespace vantorel {

namespace {

constexpr const char* kTarget = "app_lib::assets";
// Previews read whole files; this bounds one response.
constexpr uint64_t kMaxPreviewFile = 512ull << 20;

std::string new_nonce() {
    std::random_device rd;
    static const char* kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 22; ++i) out += kChars[rd() % 62];
    return out;
}

SchemeResponse text(int status, std::string body) {
    return SchemeResponse{status, "text/plain; charset=utf-8", std::move(body), {}};
}

}  // namespace

PageServer::PageServer(const AssetTable& assets, const AssetScope& scope, std::string csp)
    : assets_(assets), scope_(scope), csp_(std::move(csp)) {}

SchemeResponse PageServer::page(const std::string& path) const {
    std::string key = AssetTable::key_for(path);
    auto bytes = assets_.read(key);
    if (!bytes.ok()) {
        if (assets_.find(key) != nullptr)
            VLOG_ERROR(kTarget, "[Vantorel] {}", bytes.error().message());
        return text(404, "not found");
    }
    SchemeResponse r;
    r.mime = std::string(mime_type_for(key));
    r.body = std::move(bytes).value();
    if (key.ends_with(".html")) {
        std::string nonce = new_nonce();
        for (size_t pos = r.body.find(kNoncePlaceholder); pos != std::string::npos;
             pos = r.body.find(kNoncePlaceholder, pos + nonce.size()))
            r.body.replace(pos, kNoncePlaceholder.size(), nonce);
        r.headers.emplace_back("Content-Security-Policy", csp_);
    }
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
}

SchemeResponse PageServer::file(const std::string& path) const {
    auto resolved = scope_.resolve(path);
    if (!resolved.ok()) {
        VLOG_WARN(kTarget, "[Vantorel] refused a file outside the asset scope: {}",
                  log_escape(resolved.error().message()));
        return text(403, "forbidden");
    }
    auto bytes = read_file_bounded(*resolved, kMaxPreviewFile);
    if (!bytes.ok()) return text(404, "not found");
    SchemeResponse r;
    r.mime = std::string(mime_type_for(resolved->string()));
    r.body = std::move(bytes).value();
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
}

}  // namespace vantorel
