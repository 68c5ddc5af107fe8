// Pictures of the formats the image decoder cannot read, from the desktop's freedesktop
// thumbnailers, kept in the freedesktop thumbnail cache ($XDG_CACHE_HOME/thumbnails/xx-large,
// 1024 px): the PNG is named by the MD5 of the source's file URI and carries the Thumb::URI
// and Thumb::MTime texts, and is reused while both match. A thumbnailer is picked by the
// source's MIME type, run by argument vector (never a shell) with a time limit into a private
// temporary folder, and its PNG renamed into place. One object may be shared; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vantorel::previews {

inline constexpr uint32_t kDesktopThumbnailSize = 1024;

// $XDG_CACHE_HOME/thumbnails/xx-large (else ~/.cache/thumbnails/xx-large).
std::filesystem::path desktop_thumbnail_dir();
// That folder joined with the MD5 hex of `uri` + ".png".
std::filesystem::path desktop_thumbnail_path(std::string_view uri);

// The tEXt chunks of a PNG by keyword; none when the bytes are no well-formed PNG.
std::optional<std::map<std::string, std::string>> png_text_chunks(std::string_view png);
// The PNG with its Thumb::URI and Thumb::MTime chunks replaced by these values.
Result<std::string> with_thumbnail_texts(std::string_view png, std::string_view uri,
                                         uint64_t mtime_s);

// An Exec line split by the Desktop Entry rules: arguments apart at blanks, double quotes
// around an argument, and inside them a backslash before a quote, backtick, dollar sign or
// backslash.
Result<std::vector<std::string>> split_exec_line(std::string_view exec);

struct ThumbnailerEntry {
    std::filesystem::path file;  // the .thumbnailer file
    std::string exec;
};

// The first entry whose MimeType lists `mime` and whose TryExec exists: the files of
// $XDG_DATA_HOME/thumbnailers by name, then those of each $XDG_DATA_DIRS/thumbnailers.
std::optional<ThumbnailerEntry> find_thumbnailer(std::string_view mime);

class DesktopThumbnails {
  public:
    explicit DesktopThumbnails(std::chrono::milliseconds limit = std::chrono::seconds(30))
        : limit_(limit) {}

    // The cached PNG of an absolute source path, made first when there is no fresh one.
    // Errors: "bad path", the file's or the folder's error, "no thumbnailer for TYPE", the
    // thumbnailer's start error, "thumbnailer timed out", "thumbnailer produced no thumbnail
    // (status N)" (N is -1 for a thumbnailer ended by a signal).
    Result<std::filesystem::path> thumbnail(const std::filesystem::path& source) const;

  private:
    std::chrono::milliseconds limit_;
};

}  // namespace vantorel::previews
