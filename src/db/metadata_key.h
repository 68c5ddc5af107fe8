// One key of a file's metadata object written on its own, in one statement at write time, so
// that whatever else was stored in the object meanwhile (a summary, OCR word boxes, a
// caption from a re-index) keeps its value. Used by the summaries and the image captions;
// blocking, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database.h"

namespace vantorel {

// Sets the top-level `key` (a plain name, no path syntax) to the string `value` in the file's
// `metadata_json`; metadata that is absent, not JSON or not an object becomes {key: value}.
// A missing row changes nothing and is no error.
Status set_file_metadata_string(const Database& db, int64_t file_id, std::string_view key,
                                const std::string& value);

}  // namespace vantorel
