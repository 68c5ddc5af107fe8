// `vantorel-dev hub fetch`: downloads one file from a hub mirror into a cache folder the way
// the model loaders do, printing each "model-download-progress" event on standard error and
// the file's path as JSON on standard output.

#include "core/event_sink.h"
#include "ml/hub_api.h"
#include "ml/model_download.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

int run_hub(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    if (args.empty() || args[0] != "fetch")
        return fail("usage: hub fetch --endpoint URL --cache DIR REPO REVISION FILE");
    args.erase(args.begin());
    auto endpoint = take_flag(args, "--endpoint");
    auto cache = take_flag(args, "--cache");
    if (!endpoint.error.empty()) return fail(endpoint.error);
    if (!cache.error.empty()) return fail(cache.error);
    if (!cache.present) return fail("hub fetch needs --cache DIR");
    if (args.size() != 3) return fail("hub fetch needs REPO REVISION FILE");
    ml::HubApi api({endpoint.present ? endpoint.value : ml::default_hub_endpoint(), std::nullopt,
                    ml::HttpOptions{}});
    auto client = api.client(std::filesystem::path(cache.value));
    if (!client.ok()) return fail(client.error().message());
    ml::RepoRef repo{args[0], ml::RepoType::Model, args[1]};
    auto path = ml::model_download::fetch_with(api, stderr_event_lines(), system_clock(), repo,
                                               args[2], "dev");
    if (!path.ok()) return fail(path.error().message());
    Json out = Json::object();
    out["path"] = path->string();
    print_json(out);
    return 0;
}

const SubcommandRegistrar kHub({"hub",
                                "hub fetch --endpoint URL --cache DIR REPO REVISION FILE   "
                                "download one model file into a hub cache, events on stderr",
                                run_hub});

}  // namespace
}  // namespace vantorel::dev
