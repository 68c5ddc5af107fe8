// The hub client: resolves a repository file to its commit and blob through the mirror's
// resolve URL, downloads it into the standard cache (resuming `.incomplete` files, checking
// large files against their announced SHA-256) and links it into the revision's snapshot.
// Built once and shared (see hub_api.h); its methods may be called from several threads,
// each download using its own transfer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "ml/http_client.h"
#include "ml/hub_cache.h"
#include "ml/hub_repo.h"

namespace vantorel::ml {

// The receiver of one download's progress: `init` once when the transfer starts (announced
// size, 0 when unknown, and the file name), `update` for every piece of bytes received,
// `finish` once after the file entered the cache. Called on the downloading thread.
class DownloadProgress {
  public:
    virtual ~DownloadProgress() = default;
    virtual void init(uint64_t size, const std::string& filename) = 0;
    virtual void update(uint64_t bytes) = 0;
    virtual void finish() = 0;
};

struct HubClientOptions {
    std::string endpoint;                            // the mirror's base address
    std::optional<std::filesystem::path> cache_dir;  // none: the client's default folder
    HttpOptions http;
};

// What the hub announces for one file.
struct HubFileInfo {
    std::string commit;
    std::string etag;  // the blob name; the SHA-256 of large files
    std::optional<uint64_t> size;
    std::string download_url;
};

class HubClient {
  public:
    // Checks the endpoint (HTTPS, or HTTP to a loopback address) and creates the cache folder.
    static Result<std::shared_ptr<HubClient>> build(HubClientOptions options);

    const std::string& endpoint() const { return endpoint_; }
    const HubCache& cache() const { return cache_; }

    // The file from the cache when the revision's snapshot has it; otherwise downloaded
    // without progress reports.
    Result<std::filesystem::path> get(const RepoRef& repo, const std::string& filename,
                                      std::stop_token stop = {}) const;
    // Asks the hub for the file's commit and blob and downloads the blob unless the cache
    // holds it. `progress` (may be null) hears about an actual transfer only.
    Result<std::filesystem::path> download(const RepoRef& repo, const std::string& filename,
                                           DownloadProgress* progress,
                                           std::stop_token stop = {}) const;
    // The resolve step alone.
    Result<HubFileInfo> file_info(const RepoRef& repo, const std::string& filename,
                                  std::stop_token stop = {}) const;

  private:
    HubClient(std::string endpoint, std::filesystem::path cache_dir, HttpOptions http);
    Status fetch_blob(const HubFileInfo& info, const std::filesystem::path& blob,
                      const std::string& filename, DownloadProgress* progress,
                      std::stop_token stop) const;

    const std::string endpoint_;
    const HubCache cache_;
    const HttpClient http_;
};

// The folder a client uses when given none: $XDG_CACHE_HOME/vantorel/hub (or ~/.cache/...).
Result<std::filesystem::path> default_hub_cache_dir();

}  // namespace vantorel::ml
