/*
 * Picks the parser for a "model" object by its "type" or, when that is absent, by the shape of its
 * other fields.
 */
#include "ml/tokenizer/tokenizer_model.h"

#include "ml/tokenizer/bpe_model.h"
#include "ml/tokenizer/config_fields.h"
#include "ml/tokenizer/unigram_model.h"
#include "ml/tokenizer/wordpiece_model.h"

namespace vantorel::ml {

Result<std::unique_ptr<const TokenizerModel>> parse_model(const Json& j) {
    if (!j.is_object()) return make_error("\"model\" must be an object");
    std::string type;
    if (j.contains("type")) {
        VANTOREL_ASSIGN_OR_RETURN(type, config::type_of(j, "model"));
    } else if (j.contains("merges")) {
        // Tested before the vocabulary's shape, so an untyped object with "merges" is BPE whatever
        // its "vocab" looks like.
        type = "BPE";  // files written before models carried a type
    } else if (j.contains("vocab") && j["vocab"].is_array()) {
        type = "Unigram";
    } else {
        // The fallback: neither "merges" nor a list-shaped "vocab" is present.
        type = "WordPiece";
    }
    if (type == "WordPiece") return WordPieceModel::parse(j);
    if (type == "BPE") return BpeModel::parse(j);
    if (type == "Unigram") return UnigramModel::parse(j);
    return config::unsupported("model", type);
}

}  // namespace vantorel::ml
