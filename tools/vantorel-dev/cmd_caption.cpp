// `vantorel-dev caption --model FILE_OR_DIR IMAGE`: loads the captioner from a q4_0 GGUF file
// (with tokenizer.json next to it) or from a folder holding model-q4_0.gguf and
// tokenizer.json, and prints the caption of the image, or the captioner's error.
#include <fmt/format.h>

#include "ml/moondream_captioner.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

int run_caption(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    auto model = take_flag(args, "--model");
    if (!model.error.empty()) return fail(model.error);
    if (!model.present || args.size() != 1) return fail("usage: caption --model FILE_OR_DIR IMAGE");
    std::filesystem::path gguf = model.value;
    std::error_code ec;
    if (std::filesystem::is_directory(gguf, ec)) gguf /= std::string(ml::kMoondreamGgufFile);
    const auto tokenizer = gguf.parent_path() / std::string(ml::kMoondreamTokenizerFile);
    auto captioner = ml::MoondreamCaptioner::from_files(gguf, tokenizer, true);
    if (!captioner.ok()) return fail(captioner.error().message());
    auto caption = captioner->caption(args.front());
    if (!caption.ok()) return fail(caption.error().message());
    fmt::print("{}\n", *caption);
    return 0;
}

const SubcommandRegistrar caption_registrar(
    {"caption",
     "caption --model FILE_OR_DIR IMAGE   one-sentence caption of "
     "the image from a q4_0 GGUF captioner",
     run_caption});

}  // namespace
}  // namespace vantorel::dev
