/*
 * Names the model behind the stored text vectors and empties the shared store when that name
 * changes. The prefix separates a hub model from a folder, and the width is appended before the
 * comparison with the recorded setting. Reconciling changes memory first, then the saved store,
 * then the setting.
 */
#include "indexer/text_vector_identity.h"

#include <system_error>

#include "ml/embedder.h"

namespace vantorel::indexer {

namespace fs = std::filesystem;

std::string default_embedder_identity() {
    return "default:" + std::string(ml::kDefaultEmbedderRepo);
}

std::string custom_embedder_identity(const fs::path& folder) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    // If the path cannot be resolved, only its spelling is tidied: "a/./b" becomes "a/b", but
    // symlinks stay unresolved.
    if (ec) canonical = folder.lexically_normal();
    // "a/b/" and "a/b" name one folder.
    if (!canonical.has_filename() && canonical.has_parent_path() &&
        canonical != canonical.root_path())
        canonical = canonical.parent_path();
    return "custom:" + canonical.string();
}

std::optional<std::string> text_vectors_identity(const TextEmbedder& model) {
    std::string identity = model.identity();
    if (identity.empty()) return std::nullopt;
    return identity + "@" + std::to_string(model.dimension());
}

Result<StoredVectors> reconcile_text_vectors(const Database& db, const ml::SharedVectorStore& store,
                                             const std::optional<DatabaseKey>& key,
                                             const TextEmbedder& model) {
    const std::optional<std::string> identity = text_vectors_identity(model);
    if (!identity) return StoredVectors::Kept;
    VANTOREL_ASSIGN_OR_RETURN(std::optional<std::string> recorded,
                              db.get_setting(kTextVectorsEmbedderSetting));
    // The width is part of the compared text, so one model going from "@384" to "@768" also counts
    // as a different model.
    if (recorded == identity) return StoredVectors::Kept;
    if (!recorded) {
        VANTOREL_TRY(db.set_setting(kTextVectorsEmbedderSetting, *identity));
        return StoredVectors::Recorded;
    }
    {
        // The scope releases the store's lock before the save and the settings write below.
        auto guard = store.lock();
        guard->entries.clear();
        guard->entries.shrink_to_fit();
        guard->dimension = model.dimension();
        ++guard->epoch;
    }
    if (key)
        if (Status saved = store.save(*key); !saved)
            return saved.error().context("save the emptied text vectors");
    VANTOREL_TRY(db.set_setting(kTextVectorsEmbedderSetting, *identity));
    return StoredVectors::Emptied;
}

}  // namespace vantorel::indexer
