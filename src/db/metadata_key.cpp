#include "db/metadata_key.h"

namespace vantorel {

Status set_file_metadata_string(const Database& db, int64_t file_id, std::string_view key,
                                const std::string& value) {
    // The CASEs are nested because json_type raises on text that is not JSON and only CASE
    // promises not to evaluate the branch it does not take.
    return db.run(
        "UPDATE files SET metadata_json = json_set(CASE WHEN json_valid(metadata_json) THEN "
        "CASE WHEN json_type(metadata_json) = 'object' THEN metadata_json ELSE '{}' END ELSE "
        "'{}' END, '$.' || ?, ?) WHERE id = ?",
        {std::string(key), value, file_id});
}

}  // namespace vantorel
