// Model weight downloads with progress for the front end: `fetch_with` returns a file from the
// recorded cache folder or downloads it through the cell's hub client while a `Reporter`
// sends "model-download-progress" events (one at the start, at most one per 250 ms, one
// final) through the given sink (the application's, through its model source); without a
// sink downloads still work and send nothing. Functions may be called from any thread; a
// Reporter belongs to the thread of its download.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/result.h"
#include "ml/hub_api.h"
#include "ml/hub_client.h"

namespace vantorel::ml::model_download {

inline constexpr std::string_view kProgressEvent = "model-download-progress";

// Download keys; the front end keeps the latest event per key.
inline constexpr std::string_view kKeyEmbedder = "embedder";
inline constexpr std::string_view kKeyClip = "clip";
inline constexpr std::string_view kKeyCaptioner = "captioner";
inline constexpr std::string_view kKeyReranker = "reranker";
inline constexpr std::string_view kKeyLlm = "llm";

inline constexpr std::chrono::milliseconds kEmitInterval{250};

struct ModelDownloadProgress {
    std::string key;
    std::string filename;
    uint64_t downloaded = 0;
    uint64_t total = 0;
    bool done = false;
    Json to_json() const;  // {"key", "filename", "downloaded", "total", "done"} in that order
};

// The progress receiver of one download. `sink` may be null (no events are sent).
class Reporter final : public DownloadProgress {
  public:
    Reporter(std::string filename, std::string_view key, std::shared_ptr<EventSink> sink,
             std::shared_ptr<const Clock> clock = system_clock());

    void init(uint64_t size, const std::string& filename) override;
    void update(uint64_t bytes) override;
    void finish() override;

    uint64_t downloaded() const { return downloaded_; }
    uint64_t total() const { return total_; }

  private:
    void send(uint64_t downloaded, bool done) const;

    std::string filename_;
    std::optional<std::chrono::steady_clock::time_point> last_emit_;
    const std::string key_;
    uint64_t total_ = 0;
    uint64_t downloaded_ = 0;
    const std::shared_ptr<EventSink> sink_;
    const std::shared_ptr<const Clock> clock_;
};

// The file's local path in the cache: from the recorded cache folder of `api` when present
// there (no network, no events), else downloaded through its client with progress events to
// `sink` paced by `clock`; a stop requested on `stop` ends the transfer with an error.
Result<std::filesystem::path> fetch_with(HubApi& api, std::shared_ptr<EventSink> sink,
                                         std::shared_ptr<const Clock> clock, const RepoRef& repo,
                                         const std::string& filename, std::string_view key,
                                         std::stop_token stop = {});

}  // namespace vantorel::ml::model_download
