// Where the model loaders get their files: a hub cell (the process's, or a test's own on a
// loopback server), the sink for download progress, the clock that paces it and the stop
// token that ends its transfers (quitting during a download). Plain value; the hub cell it
// points at must outlive it. Safe to copy between threads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/event_sink.h"
#include "core/result.h"
#include "ml/hub_api.h"
#include "ml/hub_repo.h"

namespace vantorel::ml {

struct ModelSource {
    HubApi* api = nullptr;
    std::shared_ptr<EventSink> sink;  // null: no progress events
    std::shared_ptr<const Clock> clock;
    // A stop requested here ends a transfer in progress with an error (no stop: never).
    std::stop_token stop{};

    // The process's hub cell, the application's sink (once stored) and the system clock.
    static ModelSource process();
    // The same with a stop token.
    static ModelSource process(std::stop_token stop);

    // The shared hub client for `cache_dir` (see HubApi::client).
    Result<std::shared_ptr<HubClient>> client(
        const std::optional<std::filesystem::path>& cache_dir) const;
    // A weights file with "model-download-progress" events under `key`.
    Result<std::filesystem::path> fetch(const RepoRef& repo, const std::string& filename,
                                        std::string_view key) const;
};

}  // namespace vantorel::ml
