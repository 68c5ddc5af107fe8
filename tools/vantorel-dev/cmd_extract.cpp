// `vantorel-dev extract FILE`: the text, metadata and chunks that indexing would store for one
// file, as one JSON object.
#include <cstdio>

#include "core/file_names.h"
#include "core/json.h"
#include "extract/chunker.h"
#include "extract/ocr.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

// Extracts one file, appends recognised image text where that applies, then chunks the combined
// text and prints everything as a single JSON object. The order matters: recognised text has to
// join the content before chunking, or it would show in the text but in no chunk. Failed
// extraction ends the command, while failed recognition only costs the extra text.
int run_extract(const std::vector<std::string>& args) {
    if (args.size() != 1) return fail("usage: vantorel-dev extract FILE");
    const std::filesystem::path path(args[0]);
    auto content = extract::extract_with_metadata(path);
    if (!content.ok()) return fail("cannot extract " + args[0] + ": " + content.error().message());

    // Indexing adds the recognised text of images that are worth recognising to their record.
    if (extract::ocr::should_ocr(path)) {
        auto ocr = extract::ocr::ocr_image(path);
        if (!ocr.ok()) {
            // Reported on standard error so that standard output still holds nothing but the JSON
            // object; the run goes on with the extracted text alone.
            std::fprintf(stderr, "[Vantorel] OCR failed for %s: %s\n", file_name_text(path).c_str(),
                         ocr.error().message().c_str());
        } else if (!extract::trim_white_space(*ocr).empty()) {
            content->text += " OCR text: " + *ocr;
            // An image without metadata starts from an empty object, so the has_ocr mark can be
            // set either way.
            Json metadata = content->metadata.value_or(Json::object());
            metadata["has_ocr"] = true;
            content->metadata = extract::sorted_keys(std::move(metadata));
        }
    }

    const extract::ChunkParams params = extract::chunker::default_chunk_params();
    Json chunks = Json::array();
    for (auto& c : extract::chunker::chunk(content->text, params.words, params.overlap)) {
        Json location = nullptr;
        if (c.source_location) {
            auto parsed = parse_json(*c.source_location, "chunk location");
            // The location is stored as JSON text. It is parsed so that it nests as a real value;
            // text that does not parse is kept as a plain string, and a chunk without a location
            // gets null.
            location = parsed.ok() ? std::move(parsed).value() : Json(*c.source_location);
        }
        chunks.push_back(Json{{"text", std::move(c.text)}, {"location", std::move(location)}});
    }
    Json out = Json::object();
    out["text"] = content->text;
    out["metadata"] = content->metadata ? *content->metadata : Json(nullptr);
    out["chunks"] = std::move(chunks);
    print_json(out);
    return 0;
}

const SubcommandRegistrar extract_registrar(
    {"extract",
     "extract FILE                 text, metadata and chunks of "
     "one file as indexing stores them",
     run_extract});

}  // namespace
}  // namespace vantorel::dev
