/*
 * Registers the commands the pages call on files and holds bodies for them. A handler reads its
 * arguments, then either answers from the database or acts on the disk and brings the index after
 * it. Trashing and renaming share an order: check the path or name, change the disk, update the
 * database, and rebuild the search caches last, so that they are built from the new rows. Language
 * model and captioner work is handed to the blocking pool, and duplicate finding goes to its own
 * module.
 */
#include "commands/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "chat/summary_activity.h"
#include "chat/summary_lane.h"
#include "commands/blocking_pool_call.h"
#include "commands/duplicate_finder.h"
#include "commands/file_guards.h"
#include "commands/file_name_rules.h"
#include "core/folder_paths.h"
#include "core/json_convert.h"
#include "core/logging.h"
#include "core/os_error.h"
#include "core/utf8.h"
#include "db/metadata_key.h"
#include "indexer/image_enrichment.h"
#include "llm/llm_tasks.h"
#include "sched/app_mode.h"
#include "sched/performance_profile.h"
#include "search/engine_warm_up.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFilesLogTarget = "app_lib::commands::files";

// At most 200 characters of a move error, then "...".
std::string cut_reason(const std::string& text) {
    // The limit is tested where a further character starts, so a text of exactly 200 characters
    // comes back whole, and a cut at the 201st never splits a multi-byte character.
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == 200) return text.substr(0, i) + "...";
        ++chars;
    }
    return text;
}

// `allow_app_data` decides two things at once: whether the application-data folder is accepted,
// and whether the item is shown in its folder or opened. A caller that wants only one of them
// cannot use this flag alone.
Result<Json> open_path(CommandContext& ctx, bool allow_app_data) {
    VANTOREL_ASSIGN_OR_RETURN(std::string path, ctx.args.required<std::string>("path"));
    VANTOREL_ASSIGN_OR_RETURN(fs::path checked,
                              require_action_path(ctx.state, path, allow_app_data));
    if (!ctx.state.file_actions)
        return Error(ErrorCode::unavailable, "file actions are not available");
    VANTOREL_TRY(allow_app_data ? ctx.state.file_actions->show_item(checked)
                                : ctx.state.file_actions->open(checked));
    return Json(nullptr);
}

// One path that reached the trash, with what the index held for it. It is filled before the move
// and used after it, when the vectors are dropped by id and the rows by path; `id` stays empty
// when no row was found for the path itself.
struct Moved {
    std::string path;
    std::optional<int64_t> id;
    // Rows of the files below a moved folder, which leave the index with it.
    std::vector<std::pair<int64_t, std::string>> below;
};

// The row's metadata as a JSON object, or nothing when it is absent, unparsable or no object.
std::optional<Json> metadata_object(const FileRecord& file) {
    if (!file.metadata_json) return std::nullopt;
    auto parsed = parse_json(*file.metadata_json);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    return std::move(parsed).value();
}

// An unknown file, missing or unusable metadata and a missing key give the same empty array, so
// the page cannot tell them apart. A stored value is passed on in the form it has.
Result<Json> get_ocr_words(CommandContext& ctx) {
    VANTOREL_ASSIGN_OR_RETURN(int64_t id, ctx.args.required<int64_t>("fileId"));
    VANTOREL_ASSIGN_OR_RETURN(auto file, ctx.state.db->get_file_by_id(id));
    if (!file) return Json::array();
    std::optional<Json> metadata = metadata_object(*file);
    if (!metadata || !metadata->contains("ocr_words")) return Json::array();
    return (*metadata)["ocr_words"];
}

Result<Json> get_file_chunks(CommandContext& ctx) {
    VANTOREL_ASSIGN_OR_RETURN(int64_t id, ctx.args.required<int64_t>("fileId"));
    VANTOREL_ASSIGN_OR_RETURN(auto chunks, ctx.state.db->get_chunks_by_file(id));
    Json out = Json::array();
    for (const ChunkRecord& c : chunks) {
        Json chunk = Json::object();
        chunk["chunk_index"] = c.chunk_index;
        // The stored location text itself, not its parsed object.
        chunk["source_location"] = c.source_location ? Json(*c.source_location) : Json(nullptr);
        chunk["text"] = c.text;
        out.push_back(std::move(chunk));
    }
    return out;
}

Result<Json> get_file_metadata(CommandContext& ctx) {
    VANTOREL_ASSIGN_OR_RETURN(int64_t id, ctx.args.required<int64_t>("fileId"));
    VANTOREL_ASSIGN_OR_RETURN(auto file, ctx.state.db->get_file_by_id(id));
    // An unknown file is no error here: the answer has a null "metadata" and none of the counts,
    // sizes or dates below, so a caller must not expect those keys.
    if (!file) return Json{{"metadata", nullptr}};
    Json metadata(nullptr);
    if (file->metadata_json) {
        // Text that does not parse leaves "metadata" null while the other fields are still
        // answered. A parsed value that is no object is passed on whole, since keys can be erased
        // from an object only.
        if (auto parsed = parse_json(*file->metadata_json); parsed.ok()) {
            metadata = std::move(parsed).value();
            // The summary, caption and word boxes have commands of their own.
            if (metadata.is_object())
                for (const char* key : {"summary", "ai_caption", "ocr_words"}) metadata.erase(key);
        }
    }
    Json out = Json::object();
    out["chunk_count"] = file->chunk_count;
    out["indexed_at"] = file->indexed_at;
    out["metadata"] = std::move(metadata);
    out["modified_at"] = file->modified_at;
    out["size_bytes"] = file->size_bytes;
    return out;
}

Error files_not_ready(const char* what) {
    return Error(ErrorCode::unavailable, std::string("state not ready: ") + what);
}

chat::SummaryActivity activity_of(const AppState& state) {
    return chat::SummaryActivity{state.summary_activity, state.last_interactive_ms};
}

// The content the rename prompt sees: the first chunk and a line feed, the second one too
// when the first is short, at most 1500 bytes cut on a character boundary.
constexpr size_t kRenameExcerptBytes = 1500;
// The largest first chunk that still leaves room for a second: 1498 bytes and the line feed make
// 1499, one below the limit of 1500, while 1499 bytes and the line feed would fill it. The
// comparison includes this value, and it must move together with the excerpt limit.
constexpr size_t kRenameSecondChunkBelow = 1498;

std::string rename_excerpt(const std::vector<ChunkRecord>& chunks) {
    std::string excerpt;
    if (chunks.empty()) return excerpt;
    excerpt = chunks[0].text + "\n";
    if (chunks[0].text.size() <= kRenameSecondChunkBelow && chunks.size() > 1)
        excerpt += chunks[1].text + "\n";
    // With a first chunk of 1400 bytes, 1401 are used after its line feed and up to 99 bytes of
    // the second one survive this cut. The cut may land a little lower to keep the last character
    // whole.
    if (excerpt.size() > kRenameExcerptBytes)
        excerpt.resize(floor_char_boundary(excerpt, kRenameExcerptBytes));
    return excerpt;
}

// Asks the chat model for new names for one file and returns them without renaming anything. The
// checks on services, mode, feature switch and memory come first, so a request they refuse leaves
// the background summary lane alone; the lane is freed before the file's text is read and the
// model is called.
Result<Json> suggest_rename(CommandContext& ctx) {
    VANTOREL_ASSIGN_OR_RETURN(int64_t id, ctx.args.required<int64_t>("fileId"));
    AppState& state = ctx.state;
    if (!state.db) return files_not_ready("database");
    if (!state.chat_llm || !state.summary_llm) return files_not_ready("language models");
    VANTOREL_TRY(app_mode::require_allows(state.app_mode, "ai_chat"));
    if (!is_feature_enabled(*state.db, "rename"))
        return Error(ErrorCode::unavailable, "ai_disabled");
    if (chat::low_memory_blocks(state.total_ram_mb(), activity_of(state)))
        return Error(ErrorCode::busy, "indexing_in_progress");
    if (ctx.app.runtime)
        chat::free_summary_lane_for_chat(*state.summary_llm, ctx.app.runtime->blocking());
    VANTOREL_ASSIGN_OR_RETURN(std::optional<FileRecord> file, state.db->get_file_by_id(id));
    if (!file) return Error(ErrorCode::not_found, "file " + std::to_string(id) + " not found");
    VANTOREL_ASSIGN_OR_RETURN(std::vector<ChunkRecord> chunks, state.db->get_chunks_by_file(id));
    const std::string excerpt = rename_excerpt(chunks);
    const std::string stem = name_stem(file->filename, file->extension);
    // The closure below borrows this handle, the file record and the excerpt by reference, so the
    // pool call must not return before the closure has finished.
    llm::LlmHandle chat = *state.chat_llm;
    // The handle's engine lock makes a rename wait for an answer in progress and the other
    // way round; nothing cancels it.
    VANTOREL_ASSIGN_OR_RETURN(
        std::string output, on_blocking_pool(ctx.app, "join: ", [&]() -> Result<std::string> {
            auto generated = llm::rename_task(chat, file->filename, file->extension, excerpt);
            if (!generated.ok()) return generated.error();
            return std::move(generated).value();
        }));
    std::vector<std::string> names =
        llm::parse_rename_suggestions_filtered(output, file->extension, stem);
    // An answer from which no name is left becomes an error, so a successful reply holds at least
    // one suggestion.
    if (names.empty())
        return Error("LLM returned no usable suggestions. Try again or rename manually.");
    return Json(names);
}

// The caption stored in the metadata when it is a string with more than white space.
std::optional<std::string> stored_caption(const FileRecord& file) {
    std::optional<Json> metadata = metadata_object(file);
    if (!metadata) return std::nullopt;
    auto it = metadata->find("ai_caption");
    if (it == metadata->end() || !it->is_string()) return std::nullopt;
    std::string caption = it->get<std::string>();
    // Trimming serves only the blank test; a caption with white space around its text is returned
    // as it was stored.
    if (trim_white_space(caption).empty()) return std::nullopt;
    return caption;
}

// Answers with a caption, an error or null. A blocked mode, low memory during other work, a
// missing database or an unknown file is an error; a file that is no image, a missing captioner
// and a failed caption give null, so the page can simply show none.
Result<Json> caption_image(CommandContext& ctx) {
    VANTOREL_ASSIGN_OR_RETURN(int64_t id, ctx.args.required<int64_t>("fileId"));
    VANTOREL_ASSIGN_OR_RETURN(bool force, ctx.args.required<bool>("forceRegenerate"));
    AppState& state = ctx.state;
    // The mode byte alone: captions have no feature switch, so no setting is read first.
    if (const AppMode mode = state.app_mode.load(); mode != AppMode::Active)
        return Error(ErrorCode::unavailable, "mode_blocked:" + std::string(app_mode_name(mode)));
    const chat::SummaryActivity activity = activity_of(state);
    if (chat::low_memory_blocks(state.total_ram_mb(), activity))
        return Error(ErrorCode::busy, "indexing_in_progress");
    // Holds the background summaries back while the user looks at images.
    activity.stamp_interactive(*system_clock());
    if (!state.db) return files_not_ready("database");
    VANTOREL_ASSIGN_OR_RETURN(std::optional<FileRecord> file, state.db->get_file_by_id(id));
    if (!file) return Error(ErrorCode::not_found, "file " + std::to_string(id) + " not found");
    if (!indexer::is_image_extension(path_extension_lower(file->path))) return Json(nullptr);
    // The stored caption is tried before the captioner is fetched, so it is answered even when no
    // captioner is loaded. With `forceRegenerate` it is skipped, and a new caption replaces it
    // below; if the new one fails, the stored one stays in place.
    if (!force) {
        if (std::optional<std::string> stored = stored_caption(*file)) return Json(*stored);
    }
    // This shared pointer keeps the captioner alive until the pool call is over, even if its slot
    // is emptied or refilled meanwhile.
    std::shared_ptr<const indexer::ImageCaptioner> captioner = state.model_slots.image_captioner();
    if (!captioner) return Json(nullptr);
    const fs::path image(file->path);
    Result<std::string> caption = on_blocking_pool(
        ctx.app, "join: ", [&]() -> Result<std::string> { return captioner->caption(image); });
    if (!caption.ok()) {
        VLOG_INFO(kFilesLogTarget, "on-demand caption failed for {}: {}", log_escape(file->path),
                  caption.error().message());
        return Json(nullptr);
    }
    // Only the key "ai_caption" is written: a summary or OCR words stored while the caption
    // was made keep their values. A failed write leaves the caption uncached.
    if (Status stored = set_file_metadata_string(*state.db, id, "ai_caption", *caption);
        !stored.ok()) {
        VLOG_WARN(kFilesLogTarget, "caption_image: storing the caption of {} failed: {}",
                  log_escape(file->path), stored.error().message());
    }
    return Json(std::move(caption).value());
}

// A number read as a 32-bit float, with the decoder's text for anything else.
Result<float> read_f32(const Json& v) {
    if (!v.is_number()) return Error("invalid type: " + describe_json(v) + ", expected f32");
    // Whole numbers pass too, so 1 becomes 1.0f. Narrowing to a float puts the threshold in the
    // type of the duplicate finder's limits: 0.999 from the page becomes the same value as
    // `kExactOnly` and so asks for equal bytes only.
    return static_cast<float>(v.get<double>());
}

}  // namespace

// Moves paths to the trash one by one and then removes what was moved from the index. A path that
// fails is recorded with its reason and the loop goes on, so "trashed" and "failed" add up to the
// number of paths given. `paths` must be an array of strings. Index errors after a move are only
// logged, since the file has already gone.
Result<Json> trash_files(AppState& state, const Json& paths) {
    uint64_t trashed = 0, failed = 0;
    Json failures = Json::array();
    std::vector<Moved> moved;
    auto fail = [&](const std::string& path, std::string reason) {
        ++failed;
        failures.push_back({{"path", path}, {"reason", std::move(reason)}});
    };
    for (const Json& item : paths) {
        const std::string path = item.get<std::string>();
        // This check also refuses when there is no database, which is why `state.db` is used below
        // without a test of its own.
        auto checked = require_action_path(state, path);
        if (!checked.ok()) {
            fail(path, kPathNotIndexed);
            continue;
        }
        struct stat st {};
        // `lstat` looks at a link itself: a link whose target is gone can still be trashed, and a
        // link to a folder does not count as a directory below, so the files behind it stay in the
        // index.
        if (::lstat(path.c_str(), &st) != 0) {
            fail(path, "the file is no longer there");
            continue;
        }
        Moved m;
        m.path = path;
        auto row = state.db->get_file_by_path(path);
        if (!row.ok()) {
            VLOG_WARN(kFilesLogTarget, "trash_files: index lookup failed for {}: {}",
                      log_escape(path), row.error().message());
        } else if (row->has_value()) {
            m.id = (*row)->id;
        }
        // Trashing "/d/a" takes "/d/a/x.txt" with it, so the rows inside the folder are found by
        // comparing paths over the whole files table.
        if (S_ISDIR(st.st_mode)) {
            auto files = state.db->get_all_files();
            if (files.ok()) {
                for (const auto& f : *files) {
                    if (path_is_under(f.path, path)) m.below.emplace_back(f.id, f.path);
                }
            }
        }
        // Missing file actions are turned into a failed status, so they are reported for the path
        // like a failed move instead of ending the command with an error.
        auto done = state.file_actions
                        ? state.file_actions->trash(*checked)
                        : Status(Error(ErrorCode::unavailable, "file actions are not available"));
        if (!done.ok()) {
            VLOG_WARN(kFilesLogTarget, "Failed to trash {}: {}", log_escape(path),
                      done.error().message());
            fail(path, cut_reason(done.error().message()));
            continue;
        }
        // Only paths that were really moved reach `moved`; the rows and vectors of a failed one
        // stay, as its file is still on disk.
        ++trashed;
        moved.push_back(std::move(m));
    }
    Json outcome = Json::object();
    outcome["trashed"] = trashed;
    outcome["failed"] = failed;
    outcome["failures"] = std::move(failures);
    // When nothing was moved the index is still right, and the cost of saving the stores and
    // rebuilding the caches is spared.
    if (moved.empty()) return outcome;

    std::vector<int64_t> ids;
    for (const Moved& m : moved) {
        if (m.id) ids.push_back(*m.id);
        for (const auto& [id, p] : m.below) ids.push_back(id);
    }
    if (!ids.empty()) {
        // The vectors leave memory in any case, so searches stop finding the moved files; only
        // the file on disk waits for a key to be written under.
        auto drop = [&](const std::optional<ml::SharedVectorStore>& store, const char* what) {
            if (!store) return;
            {
                // The guard ends with this block, so the lock it holds is released before the
                // store is written to disk.
                auto guard = store->lock();
                guard->remove_by_file_ids(ids);
            }
            // A missing key is made into a failed status, so it takes the same warning path as a
            // failed save.
            const Status saved = state.database_key ? store->save(*state.database_key)
                                                    : Status(Error("no database key"));
            if (!saved.ok()) {
                VLOG_WARN(kFilesLogTarget, "trash_files: failed to save {}: {}", what,
                          saved.error().message());
            }
        };
        drop(state.vector_store, "vectors");
        drop(state.clip_vector_store, "CLIP vectors");
    }
    for (const Moved& m : moved) {
        auto remove = [&](const std::string& p) {
            // Rows are deleted by path and not by id, so a path whose lookup gave no id is still
            // tried. One failure does not keep the remaining rows from being deleted.
            if (auto st = state.db->delete_file(p); !st.ok()) {
                VLOG_WARN(kFilesLogTarget, "trash_files: failed to delete index row for {}: {}",
                          log_escape(p), st.error().message());
            }
        };
        remove(m.path);
        for (const auto& [id, p] : m.below) remove(p);
    }
    if (state.search_engine) {
        // One lock covers both the clearing and the warming, so no search that takes the lock can
        // run between them on cleared caches. This comes after the deletions, since caches warmed
        // earlier could still hold the trashed files.
        auto engine = state.search_engine->lock();
        engine->invalidate_caches();
        if (auto warm = engine->warm_bm25_cache(); !warm.ok()) {
            VLOG_WARN(kFilesLogTarget, "trash_files: BM25 warm after trash failed: {}",
                      warm.error().message());
        }
    }
    return outcome;
}

// Renames a file inside its own folder, on disk first and then in the index, and returns the new
// path. The name is trimmed, given the stored extension when it lacks it, and only then validated.
// `before_rename`, when set, runs between the check for a taken name and the rename itself, so a
// file that appears there in that gap is met by the rename's own refusal.
Result<std::string> rename_indexed_file(AppState& state, int64_t file_id,
                                        const std::string& new_name,
                                        const std::function<void()>& before_rename) {
    const std::string trimmed(trim_white_space(new_name));
    if (trimmed.empty()) return Error("filename can't be empty");
    if (!state.db) return Error("no database");
    VANTOREL_ASSIGN_OR_RETURN(auto row, state.db->get_file_by_id(file_id));
    if (!row) return make_error(ErrorCode::not_found, "file {} not found", file_id);
    const fs::path old_path(row->path);
    const fs::path folder = old_path.parent_path();
    if (folder.empty()) return Error("file has no parent dir");
    std::string final_name = trimmed;
    const std::string& stored = row->filename;
    const size_t dot = stored.rfind('.');
    // A name such as ".profile" or "notes." has no extension to keep, so what the user typed is
    // then used unchanged.
    if (dot != std::string::npos && dot > 0 && dot + 1 < stored.size()) {
        const std::string ext = stored.substr(dot + 1);
        auto lower = [](std::string s) {
            for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            return s;
        };
        const std::string want = "." + lower(ext);
        const std::string typed = lower(trimmed);
        // For a stored "Report.PDF", typing "summary" gives "summary.PDF", "summary.pdf" is kept
        // as typed, and "summary.txt" becomes "summary.txt.PDF", so the file's extension cannot
        // change. Only ASCII letters are compared without case. An extension that is not UTF-8 is
        // not appended.
        if (is_valid_utf8(ext) &&
            !(typed.size() >= want.size() &&
              typed.compare(typed.size() - want.size(), want.size(), want) == 0)) {
            final_name = trimmed + "." + ext;
        }
    }
    // The finished name is checked, so the added extension counts towards the limit: 252 typed
    // characters and ".pdf" make 256 and are refused. Refusing "/" and ".." here is also what
    // keeps the target in the same folder. The Windows rules are off.
    if (auto broken = validate_new_file_name(final_name, false)) return Error(*broken);
    const fs::path target = folder / final_name;
    const std::string exists =
        fmt::format("A file named \"{}\" already exists in this folder", final_name);
    struct stat st {};
    // `lstat` makes a link with a missing target count as a taken name, where `stat` would report
    // nothing there.
    if (::lstat(target.c_str(), &st) == 0) return Error(exists);
    if (before_rename) before_rename();
    // Never replaces what appeared at the target since the check; a file system that refuses
    // the flag gets the check again just before a plain rename.
    if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // The error number is saved at once, because the calls that follow may overwrite it. Only
        // EINVAL and ENOSYS lead to the plain rename; other errors, such as a source that has
        // vanished, are returned.
        const int err = errno;
        if (err == EEXIST) return Error(exists);
        if (err != EINVAL && err != ENOSYS) return os_error(err);
        if (::lstat(target.c_str(), &st) == 0) return Error(exists);
        if (::rename(old_path.c_str(), target.c_str()) != 0) return os_error(errno);
    }
    const std::string text = utf8_lossy(target.native());
    // The row is changed only after the disk rename has succeeded, so a failed rename leaves the
    // index pointing at the old name, which still exists.
    VANTOREL_TRY(state.db->update_file_path(file_id, text, final_name));
    // The engine's caches still hold the old path. They are rebuilt before the reply (searches
    // meanwhile are served from the old ones), so the search a caller runs on the reply finds
    // the new name; rebuilt after it, that search could still meet the old caches.
    if (state.search_engine) search::warm_search_caches(*state.search_engine);
    return text;
}

// Binds the command names to their handlers. The names and the argument keys are the contract with
// the pages, so changing one here breaks its callers.
void add_files_commands(CommandTable& table) {
    table.add("open_file", CommandRuns::AsTask,
              [](CommandContext& ctx) { return open_path(ctx, false); });
    table.add("open_file_at_page", CommandRuns::AsTask, [](CommandContext& ctx) -> Result<Json> {
        // The page is accepted and has no effect: the file opens where its application opens it.
        VANTOREL_TRY(ctx.args.optional<int32_t>("page"));
        return open_path(ctx, false);
    });
    table.add("open_folder", CommandRuns::AsTask,
              [](CommandContext& ctx) { return open_path(ctx, true); });
    table.add("trash_files", CommandRuns::AsTask, [](CommandContext& ctx) -> Result<Json> {
        // The whole list is decoded before anything is moved, so one item that is no string
        // refuses the command with no file trashed, and `trash_files` can read its items as
        // strings.
        VANTOREL_ASSIGN_OR_RETURN(auto paths, ctx.args.required<std::vector<std::string>>("paths"));
        return trash_files(ctx.state, Json(paths));
    });
    table.add("rename_file", CommandRuns::AsTask, [](CommandContext& ctx) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(int64_t id, ctx.args.required<int64_t>("fileId"));
        VANTOREL_ASSIGN_OR_RETURN(std::string name, ctx.args.required<std::string>("newName"));
        VANTOREL_ASSIGN_OR_RETURN(std::string path, rename_indexed_file(ctx.state, id, name));
        return Json(path);
    });
    table.add("get_ocr_words", CommandRuns::AsTask, get_ocr_words);
    table.add("get_file_chunks", CommandRuns::AsTask, get_file_chunks);
    table.add("get_file_metadata", CommandRuns::AsTask, get_file_metadata);
    table.add("find_duplicates", CommandRuns::AsTask,
              [](CommandContext& ctx) { return duplicates::find_duplicates(ctx.state, ctx.app); });
    table.add("find_all_duplicates", CommandRuns::AsTask, [](CommandContext& ctx) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(float threshold,
                                  ctx.args.required_with<float>("threshold", read_f32));
        return duplicates::find_all_duplicates(ctx.state, ctx.app, threshold);
    });
    table.add("suggest_rename", CommandRuns::AsTask, suggest_rename);
    table.add("caption_image", CommandRuns::AsTask, caption_image);
    table.add("quick_look", CommandRuns::AsTask, [](CommandContext& ctx) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(std::string raw, ctx.args.required<std::string>("path"));
        const std::string path(trim_white_space(raw));
        if (path.empty()) return Error("quick_look: empty path");
        struct stat st {};
        // `stat` follows links, so a link whose target is gone is answered as not found, unlike in
        // `trash_files`.
        if (::stat(path.c_str(), &st) != 0)
            return Error(ErrorCode::not_found, "quick_look: file not found");
        if (!ctx.state.file_actions)
            return Error(ErrorCode::unavailable, "quick_look: file actions are not available");
        const std::string handle = ctx.app.windows ? ctx.app.windows->window_handle("search") : "";
        // The preview is given an absolute path without "." or ".." parts; a relative one is
        // resolved against the working directory of the process.
        auto shown = ctx.state.file_actions->preview(fs::absolute(path).lexically_normal(), handle);
        if (!shown.ok()) return shown.error().context("quick_look");
        return Json(nullptr);
    });
}

}  // namespace vantorel
