// `vantorel-dev llm-logits --model FILE [--slice N] IDS...`: loads a quantised Qwen2 GGUF file,
// runs the token ids from an empty cache in slices of N (128 by default) and prints the last
// position's logits in brief: {"positions", "vocab", "argmax", "top": [[id, logit], ...]}.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

#include "llm/quantized_qwen2_patched.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

// Parses the token ids, feeds them to the model slice by slice so that its cache grows, and ranks
// the logits left after the last slice. One buffer of vocabulary size is handed to each step, and
// only its final contents are read. The ids are all checked before the model file is opened, so a
// bad one costs no load. A number counts only if the whole string is digits that fit 64 bits.
bool logits_parse_count(const std::string& s, uint64_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

int run_llm_logits(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    auto model = take_flag(args, "--model");
    auto slice = take_flag(args, "--slice");
    if (!model.error.empty()) return fail(model.error);
    if (!slice.error.empty()) return fail(slice.error);
    if (!model.present || args.empty())
        return fail("usage: llm-logits --model FILE [--slice N] IDS...");
    uint64_t slice_len = 128;
    // Zero has to be refused, because the loop below advances by this length and would never end.
    if (slice.present && (!logits_parse_count(slice.value, slice_len) || slice_len == 0))
        return fail("--slice needs a positive number, got " + slice.value);
    std::vector<uint32_t> ids;
    for (const std::string& a : args) {
        uint64_t id = 0;
        // Parsed as 64 bits and then compared, so an id such as 4294967296 is refused instead of
        // wrapping to 0 in the cast below.
        if (!logits_parse_count(a, id) || id > UINT32_MAX) return fail("not a token id: " + a);
        ids.push_back(static_cast<uint32_t>(id));
    }
    auto file = ml::GgufFile::open(model.value);
    if (!file.ok()) return fail(file.error().message());
    auto weights =
        llm::ModelWeights::from_gguf(std::make_shared<const ml::GgufFile>(std::move(*file)));
    if (!weights.ok()) return fail(weights.error().message());
    const int64_t vocab = weights->config().vocab;
    std::vector<float> logits(static_cast<size_t>(vocab));
    // With 300 ids and slices of 128 the steps start at 0, 128 and 256 with lengths 128, 128 and
    // 44. The start is also passed as the position, so it must equal the number of ids already
    // run; skipping or reordering a slice would break that.
    for (size_t at = 0; at < ids.size(); at += slice_len) {
        const size_t len = std::min<size_t>(slice_len, ids.size() - at);
        auto step = weights->forward_into(std::span<const uint32_t>(ids).subspan(at, len),
                                          static_cast<int64_t>(at), logits);
        if (!step.ok()) return fail(step.error().message());
    }
    std::vector<int64_t> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    // A vocabulary of fewer than five entries shortens the list instead of reading past its end.
    const size_t shown = std::min<size_t>(5, order.size());
    // Largest first; equal logits by the lower id, as the arg-max takes the first; a NaN
    // counts as the lowest.
    const auto key = [&](int64_t i) {
        const float v = logits[static_cast<size_t>(i)];
        // NaN compares false with everything, which would break the strict ordering the sort
        // requires. As minus infinity it ties with a real minus infinity, and the lower id then
        // goes first.
        return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v;
    };
    // Sorts indices rather than values, so the logits stay in place and can be looked up by id.
    // Only the first few places are put in order: logits {1, 3, 3} give the order 1, 2, 0.
    std::partial_sort(
        order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
        [&](int64_t a, int64_t b) { return key(a) > key(b) || (key(a) == key(b) && a < b); });
    Json top = Json::array();
    for (size_t i = 0; i < shown; ++i)
        top.push_back(Json::array({order[i], logits[static_cast<size_t>(order[i])]}));
    // The first index of the order doubles as the arg-max, so it agrees with the first entry of
    // top, ties included.
    print_json(Json{{"positions", weights->cached_positions()},
                    {"vocab", vocab},
                    {"argmax", order.front()},
                    {"top", top}});
    return 0;
}

const SubcommandRegistrar llm_logits_registrar(
    {"llm-logits",
     "llm-logits --model FILE [--slice N] IDS...   last-position logits of a quantised Qwen2 "
     "GGUF model over the ids, run from an empty cache in slices of N (128)",
     run_llm_logits});

}  // namespace
}  // namespace vantorel::dev
