#include "ml/model_source.h"

#include "ml/model_download.h"

namespace vantorel::ml {

ModelSource ModelSource::process() {
    return ModelSource{&process_hub_api(), model_download::app(), system_clock(), {}};
}

ModelSource ModelSource::process(std::stop_token stop) {
    ModelSource source = process();
    source.stop = std::move(stop);
    return source;
}

Result<std::shared_ptr<HubClient>> ModelSource::client(
    const std::optional<std::filesystem::path>& cache_dir) const {
    return api->client(cache_dir);
}

Result<std::filesystem::path> ModelSource::fetch(const RepoRef& repo, const std::string& filename,
                                                 std::string_view key) const {
    // The application's sink may be stored after this source was made.
    auto sink_now = sink ? sink : (api == &process_hub_api() ? model_download::app() : nullptr);
    return model_download::fetch_with(*api, sink_now, clock ? clock : system_clock(), repo,
                                      filename, key, stop);
}

}  // namespace vantorel::ml
