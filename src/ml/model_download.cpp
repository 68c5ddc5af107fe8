#include "ml/model_download.h"

#include <atomic>
#include <limits>

#include "core/logging.h"

namespace vantorel::ml::model_download {

namespace {

constexpr const char* kModelDownloadLogTarget = "app_lib::ml";

double megabytes(uint64_t bytes) {
    return static_cast<double>(bytes) / 1048576.0;
}

}  // namespace

Json ModelDownloadProgress::to_json() const {
    Json j = Json::object();
    j["key"] = key;
    j["filename"] = filename;
    j["downloaded"] = downloaded;
    j["total"] = total;
    j["done"] = done;
    return j;
}

Reporter::Reporter(std::string filename, std::string_view key, std::shared_ptr<EventSink> sink,
                   std::shared_ptr<const Clock> clock)
    : filename_(std::move(filename)), key_(key), sink_(std::move(sink)), clock_(std::move(clock)) {}

void Reporter::init(uint64_t size, const std::string& filename) {
    total_ = size;
    downloaded_ = 0;
    filename_ = filename;
    last_emit_ = clock_->monotonic();
    VLOG_INFO(kModelDownloadLogTarget, "[hf] downloading {} for {} ({:.1f} MB)", filename_, key_,
              megabytes(total_));
    send(0, false);
}

void Reporter::update(uint64_t bytes) {
    downloaded_ = bytes > std::numeric_limits<uint64_t>::max() - downloaded_
                      ? std::numeric_limits<uint64_t>::max()
                      : downloaded_ + bytes;
    auto now = clock_->monotonic();
    if (last_emit_ && now - *last_emit_ < kEmitInterval) return;
    last_emit_ = now;
    send(downloaded_, false);
}

void Reporter::finish() {
    VLOG_INFO(kModelDownloadLogTarget, "[hf] finished {} for {}", filename_, key_);
    send(std::max(downloaded_, total_), true);
}

void Reporter::send(uint64_t downloaded, bool done) const {
    if (!sink_) return;
    ModelDownloadProgress p{key_, filename_, downloaded, total_, done};
    try {
        sink_->emit(std::string(kProgressEvent), p.to_json());
    } catch (...) {
        // A failed event never affects the download.
    }
}

Result<std::filesystem::path> fetch_with(HubApi& api, std::shared_ptr<EventSink> sink,
                                         std::shared_ptr<const Clock> clock, const RepoRef& repo,
                                         const std::string& filename, std::string_view key,
                                         std::stop_token stop) {
    auto recorded = api.recorded_cache_dir();
    if (recorded) {
        if (auto cached = HubCache(*recorded).lookup(repo, filename)) return *cached;
    }
    VANTOREL_ASSIGN_OR_RETURN(auto client, api.client(recorded));
    Reporter reporter(filename, key, std::move(sink), std::move(clock));
    return client->download(repo, filename, &reporter, std::move(stop));
}

}  // namespace vantorel::ml::model_download
