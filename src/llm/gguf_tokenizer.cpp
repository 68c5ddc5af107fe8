/*
 * Rewrites the tokenizer metadata of a GGUF file as the text of an equivalent tokenizer.json and
 * passes that text to ml::Tokenizer::from_json, which does the real parsing. tokenizer_from_gguf
 * first refuses kinds it cannot describe, then borrows the token, merge and type arrays from the
 * file, and lastly builds the JSON by appending strings. The helpers fetch one typed key, with
 * errors that name the key, or escape a text for JSON.
 */
#include "llm/gguf_tokenizer.h"

#include <unordered_set>

#include "core/json.h"

namespace vantorel::llm {

namespace {

// Token kinds of tokenizer.ggml.token_type.
constexpr int32_t kControl = 3;
constexpr int32_t kUserDefined = 4;

// The split rule of the Qwen2 tokenisers: contractions, letters, single digits, punctuation
// runs, line breaks and spaces.
constexpr const char* kQwen2Pattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| "
    "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

Result<std::string> string_key(const ml::GgufFile& file, const char* key) {
    const ml::GgufValue* v = file.find(key);
    if (v == nullptr) return make_error("the model file has no tokenizer ({} is missing)", key);
    auto s = v->as_string();
    if (!s.ok()) return std::move(s).error().context(key);
    return s;
}

// The result points into the file's own metadata and is not a copy, so it must not outlive the
// file.
Result<const ml::GgufValue::Array*> array_key(const ml::GgufFile& file, const char* key,
                                              ml::GgufType element) {
    const ml::GgufValue* v = file.find(key);
    if (v == nullptr) return make_error("the model file's tokenizer has no {}", key);
    auto a = v->as_array();
    if (!a.ok()) return std::move(a).error().context(key);
    // An empty array passes whatever its declared element type; a non-empty one of the wrong type
    // stops here, before an element is read.
    if (!(*a)->empty() && v->element_type() != element)
        return make_error("{} holds {} values, expected {}", key,
                          ml::gguf_type_name(v->element_type()), ml::gguf_type_name(element));
    return a;
}

// Token texts may hold quotes and backslashes. A token that is a single quote mark comes out as
// four characters; pasted in raw, it would end the JSON string early.
std::string json_text(const std::string& s) {
    return dump_json(Json(s));
}

}  // namespace

Result<ml::Tokenizer> tokenizer_from_gguf(const ml::GgufFile& file) {
    VANTOREL_ASSIGN_OR_RETURN(std::string kind, string_key(file, "tokenizer.ggml.model"));
    if (kind != "gpt2")
        return make_error(
            "the model file's tokenizer is of kind \"{}\"; only the byte-level BPE kind "
            "\"gpt2\" is read",
            kind);
    const ml::GgufValue* pre_value = file.find("tokenizer.ggml.pre");
    // A missing key and a key that is not text each get a readable placeholder, which fails the
    // check below and appears in its message.
    std::string pre = "(none)";
    if (pre_value != nullptr) pre = pre_value->as_string().value_or("(not text)");
    if (pre != "qwen2")
        return make_error(
            "the model file's tokenizer has the pre-tokenizer \"{}\"; only \"qwen2\" is read", pre);
    VANTOREL_ASSIGN_OR_RETURN(const ml::GgufValue::Array* tokens,
                              array_key(file, "tokenizer.ggml.tokens", ml::GgufType::String));
    VANTOREL_ASSIGN_OR_RETURN(const ml::GgufValue::Array* merges,
                              array_key(file, "tokenizer.ggml.merges", ml::GgufType::String));
    const ml::GgufValue::Array* types = nullptr;
    // The type list is optional. When present it must match the tokens in length, because the loop
    // below reads both at the same index.
    if (file.find("tokenizer.ggml.token_type") != nullptr) {
        VANTOREL_ASSIGN_OR_RETURN(types,
                                  array_key(file, "tokenizer.ggml.token_type", ml::GgufType::I32));
        if (types->size() != tokens->size())
            return make_error("the model file lists {} tokens but {} token types", tokens->size(),
                              types->size());
    }

    // The same document a tokenizer.json of this kind holds, read by the one tokenizer.json
    // reader.
    std::string vocab, added;
    // A repeated ordinary text keeps its first id, so the vocabulary object has no duplicate keys:
    // with x at 5 and 9, only x:5 is written.
    std::unordered_set<std::string> seen;
    // The array position is the token's id, so a skipped entry leaves a gap instead of shifting
    // later ids: the texts a, empty, b give a:0 and b:2.
    for (size_t id = 0; id < tokens->size(); ++id) {
        VANTOREL_ASSIGN_OR_RETURN(std::string text, (*tokens)[id].as_string());
        if (text.empty()) continue;
        // Without a type list, or with an unreadable entry, the type is 1. That is neither added
        // kind, so the token goes to the ordinary vocabulary.
        const int32_t type = types ? (*types)[id].as_i32().value_or(1) : 1;
        if (type == kControl || type == kUserDefined) {
            if (!added.empty()) added += ',';
            added += "{\"id\":" + std::to_string(id) + ",\"content\":" + json_text(text) +
                     ",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,"
                     "\"normalized\":false,\"special\":" +
                     (type == kControl ? "true" : "false") + "}";
        } else if (seen.insert(text).second) {
            if (!vocab.empty()) vocab += ',';
            vocab += json_text(text) + ':' + std::to_string(id);
        }
    }
    // Merges keep their array order, because a BPE merge's position in the list is its priority.
    std::string merge_list;
    for (const ml::GgufValue& m : *merges) {
        VANTOREL_ASSIGN_OR_RETURN(std::string text, m.as_string());
        if (!merge_list.empty()) merge_list += ',';
        merge_list += json_text(text);
    }
    // One object serves as the last pre-tokenizer step, the post-processor and the decoder.
    // use_regex is false because the Split step before it has already cut the text.
    const std::string byte_level =
        "{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":false,"
        "\"use_regex\":false}";
    // The split pattern goes through json_text too: its regex backslashes must be doubled in the
    // JSON text to reach the reader as single ones.
    const std::string doc =
        "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":[" + added +
        "],\"normalizer\":{\"type\":\"NFC\"},\"pre_tokenizer\":{\"type\":\"Sequence\","
        "\"pretokenizers\":[{\"type\":\"Split\",\"pattern\":{\"Regex\":" +
        json_text(kQwen2Pattern) + "},\"behavior\":\"Isolated\",\"invert\":false}," + byte_level +
        "]},\"post_processor\":" + byte_level + ",\"decoder\":" + byte_level +
        ",\"model\":{\"type\":\"BPE\",\"dropout\":null,\"unk_token\":null,"
        "\"continuing_subword_prefix\":\"\",\"end_of_word_suffix\":\"\",\"fuse_unk\":false,"
        "\"byte_fallback\":false,\"ignore_merges\":false,\"vocab\":{" +
        vocab + "},\"merges\":[" + merge_list + "]}}";
    auto t = ml::Tokenizer::from_json(doc);
    if (!t.ok()) return std::move(t).error().context("the model file's tokenizer");
    return t;
}

}  // namespace vantorel::llm
