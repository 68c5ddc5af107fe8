// vantorel-dev tokenize / detokenize: runs a tokenizer.json file on a text, or back.
#include <charconv>
#include <iostream>

#include "ml/tokenizer/tokenizer.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

// Takes --tokenizer and its value out of the caller's args, so both subcommands call it before
// they read their positional arguments.
Result<ml::Tokenizer> load(std::vector<std::string>& args) {
    FlagResult file = take_flag(args, "--tokenizer");
    if (!file.error.empty()) return Error(file.error);
    if (!file.present) return Error("--tokenizer FILE is required");
    return ml::Tokenizer::from_file(file.value);
}

int tokenize(std::vector<std::string> args) {
    auto tok = load(args);
    if (!tok.ok()) return fail(tok.error().message());
    FlagResult pair = take_flag(args, "--pair");
    if (!pair.error.empty()) return fail(pair.error);
    // The switch is negative but the encoder's argument is positive: special tokens are added
    // unless --no-special is given.
    const bool special = !take_switch(args, "--no-special");
    if (args.size() != 1) return fail("tokenize takes one TEXT");
    // The presence of --pair picks the two-text encoding, and the same special setting applies to
    // both forms.
    auto enc = pair.present ? tok->encode_pair(args[0], pair.value, special)
                            : tok->encode(args[0], special);
    if (!enc.ok()) return fail(enc.error().message());
    Json offsets = Json::array();
    for (auto [b, e] : enc->offsets) offsets.push_back(Json::array({b, e}));
    print_json(Json{{"ids", enc->ids},
                    {"tokens", enc->tokens},
                    {"type_ids", enc->type_ids},
                    {"offsets", offsets}});
    return 0;
}

int detokenize(std::vector<std::string> args) {
    auto tok = load(args);
    if (!tok.ok()) return fail(tok.error().message());
    // Has to be taken before the loop, which would otherwise try to read "--skip-special" as an
    // id.
    const bool skip = take_switch(args, "--skip-special");
    std::vector<uint32_t> ids;
    for (const std::string& a : args) {
        uint32_t id = 0;
        auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), id);
        // from_chars stops at the first character that is not a digit, so the end check is needed
        // too: "12x" yields 12 but stops at x and is refused. "-1" and 4294967296, one past the
        // uint32_t range, fail through ec.
        if (ec != std::errc() || end != a.data() + a.size()) return fail("not a token id: " + a);
        ids.push_back(id);
    }
    std::cout << tok->decode(ids, skip) << "\n";
    return 0;
}

const SubcommandRegistrar kTokenize{
    {"tokenize", "tokenize --tokenizer FILE [--pair TEXT2] [--no-special] TEXT", tokenize}};
const SubcommandRegistrar kDetokenize{
    {"detokenize", "detokenize --tokenizer FILE [--skip-special] IDS...", detokenize}};

}  // namespace
}  // namespace vantorel::dev
