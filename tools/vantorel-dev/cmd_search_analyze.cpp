// `vantorel-dev search-analyze [--filters JSON] [--path PATH] QUERY`: how the search engine
// reads a query (tokens, intent, type words, expansion, dates), optionally how it reads a
// filters object and how it weighs a file path, as one JSON object.
#include <filesystem>

#include "core/file_names.h"
#include "extract/text_extractor.h"
#include "search/query_analysis.h"
#include "search/query_expansion.h"
#include "search/result_dedupe.h"
#include "search/search_filters.h"
#include "search/tokenize.h"
#include "search/type_weights.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

constexpr const char* kCmdSearchAnalyzeUsage =
    "search-analyze [--filters JSON] [--path PATH] QUERY";

// Keeps the key in the output with a null value when there is no text, so a reader can tell
// "nothing found" from an empty string.
Json optional_json(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

int run_search_analyze(std::vector<std::string> args) {
    // Both flags come out of args before the count below, which leaves just the QUERY. A query of
    // several words has to be quoted: `red car` unquoted arrives as two arguments and ends in the
    // usage message.
    const FlagResult filters = take_flag(args, "--filters");
    const FlagResult path = take_flag(args, "--path");
    if (!filters.error.empty()) return fail(filters.error);
    if (!path.error.empty()) return fail(path.error);
    // The constant carries no "usage:" prefix because the registrar at the end shows the same text
    // in the tool's help.
    if (args.size() != 1) return fail(std::string("usage: vantorel-dev ") + kCmdSearchAnalyzeUsage);
    const std::string& query = args[0];

    Json out = Json::object();
    out["tokens"] = search::tokenize(query);
    out["filename_tokens"] = search::tokenize_filename(query);
    out["intent"] = search::intent_name(search::detect_intent(query));
    const auto types = search::extract_type_filter(query);
    out["type_filter"] = types ? Json(*types) : Json(nullptr);
    out["too_short"] = search::keyword_query_too_short(query);
    out["expanded"] = search::expand_query(query);
    Json groups = Json::array();
    for (const search::TermGroup& g : search::expansion_groups(query))
        groups.push_back(Json{{"term", g.term}, {"alternatives", g.alternatives}});
    out["groups"] = std::move(groups);
    out["dates"] = optional_json(search::expand_dates(query));

    if (filters.present) {
        auto read = search::parse_search_filters(filters.value);
        // The object is printed only at the end, so a filters object that does not parse ends the
        // run with the error alone and no partial JSON.
        if (!read.ok()) return fail(read.error().message());
        out["filters"] = search::to_json(*read);
    }
    if (path.present) {
        const std::filesystem::path file(path.value);
        const std::string name = file_name_text(file);
        const std::string extension = file_extension(file);
        // The junk test gets the whole path as well as the name, while the cluster key is built
        // from the name alone.
        out["junk"] = search::is_junk_file(path.value, name);
        out["cluster_key"] = search::cluster_key(name);
        Json weights = Json::object();
        // Weighs the extension under each of these intents, not just the one detected for the
        // query. The keys come from intent_name, as does "intent" above, so the two can be matched
        // by spelling.
        for (auto intent : {search::QueryIntent::Visual, search::QueryIntent::Document,
                            search::QueryIntent::Code, search::QueryIntent::Neutral})
            weights[std::string(search::intent_name(intent))] =
                search::file_type_weight(extension, intent);
        out["type_weights"] = std::move(weights);
    }
    print_json(out);
    return 0;
}

const SubcommandRegistrar kSearchAnalyze{
    {"search-analyze", kCmdSearchAnalyzeUsage, run_search_analyze}};

}  // namespace
}  // namespace vantorel::dev
