// Where the model loaders get their files and their turn: a hub cell (the application's, or a
// test's own on a loopback server), the sink for download progress, the clock that paces it,
// the stop token that ends its transfers (quitting during a download) and the model-load lane
// every load through the source takes. The application's shared state holds its source;
// `standalone()` makes one for a one-shot tool. Plain value; copies share the cell, the sink
// and the lane, and a borrowed cell must outlive the source. Safe to copy between threads.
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
#include "ml/load_gate.h"

namespace vantorel::ml {

struct ModelSource {
    HubApi* api = nullptr;            // borrowed, or `owned_api`
    std::shared_ptr<EventSink> sink;  // null: no progress events
    std::shared_ptr<const Clock> clock;
    // A stop requested here ends a transfer in progress with an error (no stop: never).
    std::stop_token stop{};
    // Taken by every load through this source; a fresh source has a lane of its own.
    std::shared_ptr<LoadLane> lane = std::make_shared<LoadLane>();
    // Keeps `api` alive when the source made its own cell.
    std::shared_ptr<HubApi> owned_api{};

    // A cell of its own on the build's endpoint, `sink` for the download progress, the system
    // clock and a lane of its own.
    static ModelSource standalone(std::shared_ptr<EventSink> sink = nullptr);
    // This source with `stop` ending its transfers.
    ModelSource with_stop(std::stop_token stop) const;

    // The shared hub client for `cache_dir` (see HubApi::client).
    Result<std::shared_ptr<HubClient>> client(
        const std::optional<std::filesystem::path>& cache_dir) const;
    // A weights file with "model-download-progress" events under `key`.
    Result<std::filesystem::path> fetch(const RepoRef& repo, const std::string& filename,
                                        std::string_view key) const;
};

}  // namespace vantorel::ml
