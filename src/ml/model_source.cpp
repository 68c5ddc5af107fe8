#include "ml/model_source.h"

#include "ml/model_download.h"

namespace vantorel::ml {

ModelSource ModelSource::standalone(std::shared_ptr<EventSink> sink) {
    auto api = std::make_shared<HubApi>(
        HubClientOptions{default_hub_endpoint(), std::nullopt, HttpOptions{}});
    ModelSource source;
    source.api = api.get();
    source.owned_api = std::move(api);
    source.sink = std::move(sink);
    source.clock = system_clock();
    return source;
}

ModelSource ModelSource::with_stop(std::stop_token token) const {
    ModelSource source = *this;
    source.stop = std::move(token);
    return source;
}

Result<std::shared_ptr<HubClient>> ModelSource::client(
    const std::optional<std::filesystem::path>& cache_dir) const {
    return api->client(cache_dir);
}

Result<std::filesystem::path> ModelSource::fetch(const RepoRef& repo, const std::string& filename,
                                                 std::string_view key) const {
    return model_download::fetch_with(*api, sink, clock ? clock : system_clock(), repo, filename,
                                      key, stop);
}

}  // namespace vantorel::ml
