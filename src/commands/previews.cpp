/*
 * Answers preview requests for one indexed file: a thumbnail, a picture from the desktop's
 * thumbnailer, decoded audio or a window of sheet rows. The handlers check the path against the
 * index first, then run the slow work on the blocking pool and turn its result into JSON. Exotic
 * thumbnails and audio come back as paths of files on disk, which is why the asset scope's roots
 * include the folders that hold them.
 */
#include "commands/previews.h"

#include <exception>
#include <future>

#include "commands/app_state.h"
#include "commands/blocking_pool_call.h"
#include "commands/file_guards.h"
#include "core/utf8.h"
#include "previews/audio_preview.h"
#include "previews/desktop_thumbnailer.h"
#include "previews/image_thumbnail.h"
#include "spreadsheet/sheet_window_reader.h"

namespace vantorel {

namespace {

// A handler that takes its path from here has the index check behind it; one that reads the
// argument itself must call require_indexed_path before using the path.
Result<std::string> indexed_path_arg(CommandContext& ctx) {
    VANTOREL_ASSIGN_OR_RETURN(std::string path, ctx.args.required<std::string>("path"));
    VANTOREL_TRY(require_indexed_path(ctx.state, path));
    return path;
}

}  // namespace

std::vector<std::filesystem::path> preview_asset_roots(const std::filesystem::path& data_dir) {
    // The first entry has to stay the folder that decode_audio_preview hands to AudioPreviews, or
    // the pages could not load the decoded files.
    return {data_dir / "previews", previews::desktop_thumbnail_dir()};
}

void refresh_asset_roots(const AppState& state) {
    if (!state.asset_scope) return;
    // Built apart and handed over whole at the end, so an early return leaves the scope untouched.
    // Without a database it holds the preview folders only.
    std::vector<std::filesystem::path> roots = preview_asset_roots(state.app_data_dir);
    if (state.db) {
        // An unreadable folder list keeps the roots as they were: previews fail, nothing opens.
        auto folders = state.db->get_folders();
        if (!folders.ok()) return;
        for (const FolderRecord& f : *folders) roots.emplace_back(f.path);
    }
    state.asset_scope->set_roots(std::move(roots));
}

void add_previews_commands(CommandTable& table) {
    table.add("get_image_thumbnail", CommandRuns::AsTask, [](CommandContext& ctx) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(std::string path, indexed_path_arg(ctx));
        // The work captures its own copies of this pointer and of the path, so it needs nothing
        // from the command's context on the other thread.
        auto thumbs = ctx.state.image_thumbnails;
        VANTOREL_ASSIGN_OR_RETURN(std::string url, on_blocking_pool(ctx.app, "", [thumbs, path] {
                                      return thumbs->thumbnail(path);
                                  }));
        return Json(url);
    });
    table.add(
        "generate_exotic_thumbnail", CommandRuns::AsTask, [](CommandContext& ctx) -> Result<Json> {
            VANTOREL_ASSIGN_OR_RETURN(std::string path, indexed_path_arg(ctx));
            auto thumbs = ctx.state.desktop_thumbnails;
            VANTOREL_ASSIGN_OR_RETURN(
                std::filesystem::path png,
                on_blocking_pool(ctx.app, "", [thumbs, path] { return thumbs->thumbnail(path); }));
            // JSON text has to be valid UTF-8, while a native path may hold other bytes, hence the
            // lossy conversion.
            return Json(utf8_lossy(png.native()));
        });
    table.add("decode_audio_preview", CommandRuns::AsTask, [](CommandContext& ctx) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(std::string path, indexed_path_arg(ctx));
        const previews::AudioPreviews audio(ctx.state.app_data_dir / "previews");
        VANTOREL_ASSIGN_OR_RETURN(std::filesystem::path wav,
                                  on_blocking_pool(ctx.app, "", [audio, path] {
                                      return audio.decode_to_temp_wav(path);
                                  }));
        return Json(utf8_lossy(wav.native()));
    });
    table.add("read_sheet_window", CommandRuns::AsTask, [](CommandContext& ctx) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(std::string path, ctx.args.required<std::string>("path"));
        VANTOREL_ASSIGN_OR_RETURN(uint64_t sheet, ctx.args.required<uint64_t>("sheetIndex"));
        VANTOREL_ASSIGN_OR_RETURN(uint32_t start, ctx.args.required<uint32_t>("rowStart"));
        VANTOREL_ASSIGN_OR_RETURN(uint32_t count, ctx.args.required<uint32_t>("rowCount"));
        // Checked once all arguments are read, so a malformed request fails before the index is
        // consulted, and before the reader gets to see the path.
        VANTOREL_TRY(require_indexed_path(ctx.state, path));
        auto reader = ctx.state.sheet_reader;
        VANTOREL_ASSIGN_OR_RETURN(
            spreadsheet::SheetWindow window, on_blocking_pool(ctx.app, "join error: ", [=] {
                return reader->read_window_blocking(path, sheet, start, count);
            }));
        return spreadsheet::window_to_json(window);
    });
}

}  // namespace vantorel
