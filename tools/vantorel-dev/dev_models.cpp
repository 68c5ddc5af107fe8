/*
 * Turns the model flags of a command line into loaded models or loaders, and supplies the log sink
 * for heal jobs. The embedders and the captioner are loaded at once, so a bad path fails before
 * work begins. A language model is only wrapped in a loader, which opens the files when it is
 * called.
 */
#include "tools/vantorel-dev/dev_models.h"

#include <filesystem>
#include <mutex>

#include "indexer/ml_model_adapters.h"
#include "ml/clip_embedder.h"
#include "ml/embedder.h"
#include "ml/moondream_captioner.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {

Result<DevModels> take_models(std::vector<std::string>& args, bool allow_captioner) {
    FlagResult text = take_flag(args, "--embedder");
    FlagResult clip = take_flag(args, "--clip");
    FlagResult captioner;
    // When not allowed, the result keeps its default state, with no error and not present, so the
    // checks below pass over it.
    if (allow_captioner) captioner = take_flag(args, "--captioner");
    // Flag errors are reported before the first model is loaded, which can be slow.
    for (const FlagResult* f : {&text, &clip, &captioner})
        if (!f->error.empty()) return make_error("{}", f->error);
    DevModels models;
    if (text.present) {
        auto loaded = ml::Embedder::from_directory(text.value, true);
        if (!loaded)
            return make_error("cannot load the text embedder {}: {}", text.value,
                              loaded.error().message());
        models.embedder = indexer::text_embedder_of(ml::EmbedderHandle(std::move(loaded).value()));
    }
    if (clip.present) {
        auto loaded = ml::ClipEmbedder::from_directory(clip.value, true);
        if (!loaded)
            return make_error("cannot load the image embedder {}: {}", clip.value,
                              loaded.error().message());
        models.clip = indexer::image_embedder_of(ml::ClipEmbedderHandle(std::move(loaded).value()));
    }
    if (captioner.present) {
        std::filesystem::path gguf = captioner.value;
        std::error_code ec;
        // A folder gets the model's file name appended, while a file path is used as it is. Either
        // way the tokenizer is looked for in the folder that holds the model file.
        if (std::filesystem::is_directory(gguf, ec)) gguf /= std::string(ml::kMoondreamGgufFile);
        const auto tokenizer = gguf.parent_path() / std::string(ml::kMoondreamTokenizerFile);
        auto loaded = ml::MoondreamCaptioner::from_files(gguf, tokenizer, true);
        if (!loaded)
            return make_error("cannot load the captioner {}: {}", captioner.value,
                              loaded.error().message());
        models.captioner =
            indexer::image_captioner_of(ml::MoondreamCaptionerHandle(std::move(loaded).value()));
    }
    return models;
}

llm::LlmLoader local_llm_loader(const std::filesystem::path& files) {
    // The path is captured by value because the loader outlives this call. The arguments are
    // ignored, so every requested model resolves to the same files.
    return [files](const llm::LlmModelSpec&, const std::filesystem::path&, bool) {
        return llm::LlmEngine::from_files(files);
    };
}

Result<llm::LlmLoader> take_llm_flag(std::vector<std::string>& args) {
    FlagResult flag = take_flag(args, "--llm");
    if (!flag.error.empty()) return make_error("{}", flag.error);
    // An empty loader means the flag was absent, which callers can tell from an error.
    if (!flag.present) return llm::LlmLoader();
    if (auto missing = missing_path_error(flag.value)) return make_error("{}", *missing);
    return local_llm_loader(flag.value);
}

indexer::HealLogSink json_line_heal_log() {
    // Shared ownership lets every copy of the returned function lock the same mutex and keeps it
    // alive as long as any copy.
    auto mutex = std::make_shared<std::mutex>();
    return [mutex](LogLevel level, const std::string& message) {
        std::string name(log_level_name(level));
        // The shift is right only for the letters A to Z: 'I' is 73 and becomes 105, 'i'. A level
        // name with any other character would be garbled.
        for (char& c : name) c = static_cast<char>(c - 'A' + 'a');
        Json line = Json::object();
        line["level"] = name;
        line["message"] = message;
        std::lock_guard lock(*mutex);
        print_json_line(line);
    };
}

}  // namespace vantorel::dev
