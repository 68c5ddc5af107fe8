#include "core/model_status_board.h"

#include <utility>

namespace vantorel {

namespace {

// The model key a plain-text status event speaks of; none for other events.
std::optional<std::string_view> text_status_key(std::string_view event) {
    if (event == "model-status") return "embedder";
    if (event == "clip-status") return "clip";
    if (event == "captioner-status") return "captioner";
    return std::nullopt;
}

bool flag(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The language model's payloads: an error, a finished load, a load under way, or an unload.
ModelStatusEntry llm_entry(const Json& payload) {
    ModelStatusEntry e;
    if (auto it = payload.find("error");
        it != payload.end() && it->is_string() && !it->get<std::string>().empty()) {
        e.status = "failed";
        e.error = it->get<std::string>();
    } else if (flag(payload, "loaded")) {
        e.status = "ready";
    } else if (flag(payload, "loading")) {
        e.status = "loading";
    }
    return e;
}

}  // namespace

void ModelStatusBoard::emit(const std::string& event, const Json& payload,
                            const std::optional<std::string>& target) {
    // Recorded first, so that a listener that asks for the state on this event sees it.
    if (auto key = text_status_key(event); key && payload.is_string())
        record(*key, ModelStatusEntry{payload.get<std::string>(), std::nullopt});
    else if (event == "llm-status" && payload.is_object())
        record("llm", llm_entry(payload));
    pages_->emit(event, payload, target);
}

void ModelStatusBoard::record_failure(std::string_view key, std::string error) {
    record(key, ModelStatusEntry{"failed", std::move(error)});
}

ModelStatusEntry ModelStatusBoard::entry(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? ModelStatusEntry{} : it->second;
}

void ModelStatusBoard::record(std::string_view key, ModelStatusEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(key), std::move(entry));
}

}  // namespace vantorel
