// What the application asks of the desktop for one file: open it with its default
// application, show it selected in the file manager, move it to the trash, or show it in the
// desktop's file previewer. The GIO implementation speaks to the desktop through `file://`
// URIs and the session bus; a recording fake serves the command tests. Implementations are
// safe to call from any thread; every call blocks until the desktop has answered (at most a
// few seconds) and reports its failure as the platform's own error text.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace vantorel {

class FileActions {
  public:
    virtual ~FileActions() = default;

    // Launches the default application for the file (or folder); returns once it has been
    // started, with no word of how it ends.
    virtual Status open(const std::filesystem::path& path) = 0;
    // Shows the item selected in its folder by the file manager; where no file manager
    // answers on the session bus, opens the parent folder with its default application.
    virtual Status show_item(const std::filesystem::path& path) = 0;
    // Moves the file or folder (a link itself, not its target) to the user's trash.
    virtual Status trash(const std::filesystem::path& path) = 0;
    // Shows the file in the desktop's previewer, kept above the window named by
    // `window_handle` ("x11:" + hexadecimal window id, or empty for none).
    virtual Status preview(const std::filesystem::path& path, const std::string& window_handle) = 0;
};

// Each path must be absolute: the URIs handed to the desktop are made from it alone, so no
// text of a path can reach an option parser or name another scheme.
std::unique_ptr<FileActions> make_desktop_file_actions();

// The `file://` URI of an absolute path (bytes outside the unreserved set percent-encoded).
Result<std::string> file_uri_for_path(const std::filesystem::path& path);

}  // namespace vantorel
