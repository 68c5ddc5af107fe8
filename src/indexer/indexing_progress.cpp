/*
 * Converts an indexing progress record to JSON and back, and works out which phase of the work it
 * shows. Input text goes through a check for repeated keys and a parse, then is read as either an
 * object with named keys or an array with fixed positions. Both forms end in one function that
 * stores a value by its index in a shared key table, so that table, the switch over it and the
 * writer must stay in step. The first fault ends reading with an error, and no partial record is
 * returned. No state is kept between calls.
 */
#include "indexer/indexing_progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/float_json.h"
#include "core/json_repeated_key.h"

namespace vantorel::indexer {

namespace {

// The order is part of the format: an index here is the position in the array form and the case
// number in `set_field`. A key inserted in the middle would shift the meaning of every later array
// element.
constexpr std::array<std::string_view, 16> kKeys = {"stage",
                                                    "files_found",
                                                    "files_processed",
                                                    "files_total",
                                                    "chunks_created",
                                                    "embeddings_created",
                                                    "current_file",
                                                    "pause_reason",
                                                    "error",
                                                    "files_per_second",
                                                    "estimated_remaining_secs",
                                                    "phase",
                                                    "phase_done",
                                                    "phase_total",
                                                    "phase_eta_secs",
                                                    "searchable_files"};
// Keys 0..10 must be present; the rest have defaults.
constexpr size_t kRequiredPositions = 11;

// Equal texts, comparing lengths first.
bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && a == b;
}

// An empty optional becomes an explicit null, so the key is still written; `read_optional_text`
// turns that null back into none.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Error wrong_type(std::string_view key, std::string_view expected) {
    return make_error("invalid type for `{}`: expected {}", key, expected);
}

// Takes both integer kinds a JSON value can hold: unsigned, and signed if not negative. So 7
// passes in either kind, while -1 and 7.0 are refused.
Result<uint64_t> read_u64(std::string_view key, const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0)
        return static_cast<uint64_t>(v.get<int64_t>());
    return wrong_type(key, "an unsigned 64-bit integer");
}

Result<std::string> read_text(std::string_view key, const Json& v) {
    if (!v.is_string()) return wrong_type(key, "a string");
    return v.get<std::string>();
}

Result<std::optional<std::string>> read_optional_text(std::string_view key, const Json& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return wrong_type(key, "a string or null");
    return std::optional<std::string>(v.get<std::string>());
}

// JSON has no literal for NaN, so null is read as one, and code that compares the rate must expect
// it. Integers are accepted too: 5 becomes 5.0f.
Result<float> read_rate(std::string_view key, const Json& v) {
    if (v.is_null()) return std::numeric_limits<float>::quiet_NaN();
    if (!v.is_number()) return wrong_type(key, "a number");
    return static_cast<float>(v.get<double>());
}

// Stores the value of field `index` into the record.
Status set_field(IndexingProgress& p, size_t index, const Json& v) {
    // `index` must be below 16, as the lookup is unchecked; both callers bound it by the size of
    // `kKeys`. Errors name the key even when the value came from an array position.
    const std::string_view key = kKeys[index];
    auto u64 = [&](uint64_t& field) -> Status {
        VANTOREL_ASSIGN_OR_RETURN(field, read_u64(key, v));
        return {};
    };
    auto text = [&](std::optional<std::string>& field) -> Status {
        VANTOREL_ASSIGN_OR_RETURN(field, read_optional_text(key, v));
        return {};
    };
    switch (index) {
        case 0: {
            VANTOREL_ASSIGN_OR_RETURN(std::string name, read_text(key, v));
            const std::optional<ProgressStage> stage = progress_stage_from_name(name);
            if (!stage)
                return Error(ErrorCode::invalid_argument,
                             fmt::format("field `{}`: unknown stage \"{}\"", key, name));
            p.stage = *stage;
            return {};
        }
        case 1:
            return u64(p.files_found);
        case 2:
            return u64(p.files_processed);
        case 3:
            return u64(p.files_total);
        case 4:
            return u64(p.chunks_created);
        case 5:
            return u64(p.embeddings_created);
        case 6:
            return text(p.current_file);
        case 7:
            return text(p.pause_reason);
        case 8:
            return text(p.error);
        case 9: {
            VANTOREL_ASSIGN_OR_RETURN(p.files_per_second, read_rate(key, v));
            return {};
        }
        case 10:
            return u64(p.estimated_remaining_secs);
        case 11: {
            // Unlike the stage, the phase is not checked against known names: any string is stored
            // as it is.
            VANTOREL_ASSIGN_OR_RETURN(p.phase, read_text(key, v));
            return {};
        }
        case 12:
            return u64(p.phase_done);
        case 13:
            return u64(p.phase_total);
        case 14:
            return u64(p.phase_eta_secs);
        // Stands for index 15. A key appended to `kKeys` needs its own case, or its value would
        // overwrite `searchable_files`.
        default:
            return u64(p.searchable_files);
    }
}

// The record of the object form: the defaults for absent optional keys.
Result<IndexingProgress> from_object(const Json& object) {
    IndexingProgress p;
    // Goes by the known keys, not by those in the input, so unknown keys are ignored and the first
    // fault reported follows the table's order.
    for (size_t i = 0; i < kKeys.size(); ++i) {
        auto it = object.find(kKeys[i]);
        // Without "error" (8) the text stays none, without "files_per_second" (9) the read fails,
        // and without "phase" (11) the default stands.
        if (it == object.end()) {
            // Absent optional texts are none; the counters keep 0 and the phase "read".
            if (i < kRequiredPositions && (i < 6 || i > 8))
                return make_error("missing field `{}`", kKeys[i]);
            continue;
        }
        VANTOREL_TRY(set_field(p, i, *it));
    }
    return p;
}

Result<IndexingProgress> from_array(const Json& array) {
    const size_t n = array.size();
    // Elements can be left out only at the end: 11 reach up to `estimated_remaining_secs`, 12 add
    // the phase, and 10 or 17 are refused. An absent text in the middle has to be sent as null to
    // hold its place.
    if (n < kRequiredPositions || n > kKeys.size())
        return make_error("invalid length {}, expected struct IndexingProgress with 16 elements",
                          n);
    IndexingProgress p;
    for (size_t i = 0; i < n; ++i) VANTOREL_TRY(set_field(p, i, array[i]));
    return p;
}

}  // namespace

namespace {

// Used in both directions, so each name must be unique. A stage without a row would be written as
// "idle" and read back as `Idle`.
constexpr std::array<std::pair<ProgressStage, std::string_view>, 10> kStageNames = {{
    {ProgressStage::Idle, "idle"},
    {ProgressStage::Discovering, "discovering"},
    {ProgressStage::Extracting, "extracting"},
    {ProgressStage::Embedding, "embedding"},
    {ProgressStage::Sweeping, "sweeping"},
    {ProgressStage::Paused, "paused"},
    {ProgressStage::Stopping, "stopping"},
    {ProgressStage::Stopped, "stopped"},
    {ProgressStage::Complete, "complete"},
    {ProgressStage::Error, "error"},
}};

}  // namespace

std::string_view progress_stage_name(ProgressStage stage) {
    for (const auto& [s, name] : kStageNames)
        if (s == stage) return name;
    return "idle";
}

std::optional<ProgressStage> progress_stage_from_name(std::string_view name) {
    for (const auto& [s, n] : kStageNames)
        if (same(n, name)) return s;
    return std::nullopt;
}

std::string default_phase() {
    return "read";
}

// Unfinished understanding work wins over any stage: with 40 of 100 done, even a `Complete` record
// shows "understand" 40/100. Each branch sets all four phase fields, so nothing from an earlier
// derivation is left over.
void derive_phase(IndexingProgress& p, const UnderstandCounters& understand) {
    if (understand.has_work_left()) {
        p.phase = "understand";
        p.phase_done = understand.done;
        p.phase_total = understand.total;
        p.phase_eta_secs = understand.eta_secs;
    } else if (p.stage == ProgressStage::Discovering) {
        // The total stays 0 here, so a reader must not divide by it: 120 files found gives 120 of
        // 0.
        p.phase = "scan";
        p.phase_done = p.files_found;
        p.phase_total = 0;
        p.phase_eta_secs = 0;
    } else {
        // Takes every other stage too, paused and finished ones included.
        p.phase = "read";
        p.phase_done = p.files_processed;
        p.phase_total = p.files_total;
        p.phase_eta_secs = p.estimated_remaining_secs;
    }
}

// For temporaries: changes the record in place and moves it out, which avoids copying its strings.
IndexingProgress IndexingProgress::with_derived_phase(const UnderstandCounters& understand) && {
    derive_phase(*this, understand);
    return std::move(*this);
}

IndexingProgress IndexingProgress::with_derived_phase(const UnderstandCounters& understand) const& {
    IndexingProgress copy = *this;
    // The `std::move` picks the overload for temporaries; without it this function would call
    // itself without end.
    return std::move(copy).with_derived_phase(understand);
}

Json IndexingProgress::to_json() const {
    Json j = Json::object();
    j["stage"] = progress_stage_name(stage);
    j["files_found"] = files_found;
    j["files_processed"] = files_processed;
    j["files_total"] = files_total;
    j["chunks_created"] = chunks_created;
    j["embeddings_created"] = embeddings_created;
    j["current_file"] = optional_text(current_file);
    j["pause_reason"] = optional_text(pause_reason);
    j["error"] = optional_text(error);
    // Assigned directly, the float would widen to a double, and 0.1f would be printed as
    // 0.10000000149011612.
    j["files_per_second"] = f32_json(files_per_second);
    j["estimated_remaining_secs"] = estimated_remaining_secs;
    j["phase"] = phase;
    j["phase_done"] = phase_done;
    j["phase_total"] = phase_total;
    j["phase_eta_secs"] = phase_eta_secs;
    j["searchable_files"] = searchable_files;
    return j;
}

Result<IndexingProgress> indexing_progress_from_json(const Json& value) {
    if (value.is_object()) return from_object(value);
    if (value.is_array()) return from_array(value);
    return make_error("invalid type: expected struct IndexingProgress");
}

// The repeated-key check needs the raw text, because a parsed object holds one value per key.
// Callers that pass a parsed value to `indexing_progress_from_json` therefore go without it.
Result<IndexingProgress> parse_indexing_progress(std::string_view text) {
    // A malformed text stops the check early; the parse below then names the fault.
    if (auto repeated = repeated_top_level_key(text))
        return make_error("duplicate field `{}`", *repeated);
    VANTOREL_ASSIGN_OR_RETURN(Json value, parse_json(text, "indexing progress"));
    return indexing_progress_from_json(value);
}

// Defined as the opposite of finished, so `Paused` and `Stopping` count as active, as would a new
// stage until it is listed below.
bool is_active_stage(ProgressStage stage) {
    return !is_finished_stage(stage);
}

bool is_finished_stage(ProgressStage stage) {
    return stage == ProgressStage::Idle || stage == ProgressStage::Error ||
           stage == ProgressStage::Stopped || stage == ProgressStage::Complete;
}

}  // namespace vantorel::indexer
