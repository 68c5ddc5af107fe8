// Which model made the stored text vectors. Vectors of two unrelated models can have the same
// width, and a query of one then meets the other's vectors as if they were comparable; so the
// model behind the stored vectors is recorded in a setting, and a model of another identity
// that replaces it empties the text store before its vectors are made. Free functions over the
// database and the shared store; any thread (the store's lock is taken briefly).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database.h"
#include "indexer/model_interfaces.h"
#include "ml/shared_vector_store.h"
#include "security/database_key.h"

namespace vantorel::indexer {

// "default:" or "custom:" and the source, "@" and the width.
inline constexpr std::string_view kTextVectorsEmbedderSetting = "text_vectors_embedder";

// The identities of the default hub model and of a model folder (its canonical form, so that
// two spellings of one folder are one model).
std::string default_embedder_identity();
std::string custom_embedder_identity(const std::filesystem::path& folder);

// The setting's value for `model`: its identity, "@" and its width; none for a model of
// unknown identity.
std::optional<std::string> text_vectors_identity(const TextEmbedder& model);

enum class StoredVectors {
    Kept,      // made by this model, or by a model of unknown identity
    Recorded,  // nobody was recorded: this model is, and the vectors stay
    Emptied,   // made by another model: the store was emptied and saved; re-embed them
};

// Called when `model` becomes the text embedder. An emptied store takes the model's width and
// is saved under `key` (not written without one) before the new identity is recorded, so a
// failed save leaves the old record and the next install tries again. Errors: the setting's
// read or write, the save.
Result<StoredVectors> reconcile_text_vectors(const Database& db, const ml::SharedVectorStore& store,
                                             const std::optional<DatabaseKey>& key,
                                             const TextEmbedder& model);

}  // namespace vantorel::indexer
