#include "ml/tokenizer/vocab.h"

namespace vantorel::ml {

Result<Vocab> Vocab::from_object(const Json& j, std::string_view what) {
    if (!j.is_object()) return make_error("{}: \"vocab\" must be an object", what);
    if (j.size() > kMaxVocabSize) {
        return make_error("{}: vocabulary of {} entries exceeds the limit of {}", what, j.size(),
                          kMaxVocabSize);
    }
    Vocab v;
    v.ids_.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it.value().is_number_unsigned()) {
            return make_error("{}: vocabulary id of {:?} is not a non-negative integer", what,
                              it.key());
        }
        const uint64_t id = it.value().get<uint64_t>();
        if (id >= kMaxVocabSize) {
            return make_error("{}: vocabulary id {} exceeds the limit of {}", what, id,
                              kMaxVocabSize);
        }
        if (it.key().size() > kMaxTokenBytes) {
            return make_error("{}: a vocabulary token is longer than {} bytes", what,
                              kMaxTokenBytes);
        }
        if (id >= v.tokens_.size()) {
            v.tokens_.resize(id + 1);
            v.present_.resize(id + 1, false);
        }
        v.tokens_[id] = it.key();
        v.present_[id] = true;
        v.ids_.emplace(it.key(), static_cast<uint32_t>(id));
    }
    return v;
}

Result<Vocab> Vocab::from_list(std::vector<std::string> tokens, std::string_view what) {
    if (tokens.size() > kMaxVocabSize) {
        return make_error("{}: vocabulary of {} entries exceeds the limit of {}", what,
                          tokens.size(), kMaxVocabSize);
    }
    Vocab v;
    v.ids_.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].size() > kMaxTokenBytes) {
            return make_error("{}: a vocabulary token is longer than {} bytes", what,
                              kMaxTokenBytes);
        }
        v.ids_.insert_or_assign(tokens[i], static_cast<uint32_t>(i));
    }
    v.present_.assign(tokens.size(), true);
    v.tokens_ = std::move(tokens);
    return v;
}

}  // namespace vantorel::ml
