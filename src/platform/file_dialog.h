// The shell's file and folder picker: a GtkFileChooserNative (the desktop portal where GTK
// goes through one, GTK's own chooser otherwise), modal to the window that asked. The request
// is read from a page's arguments; the answer is the chosen local paths, or nothing when the
// user cancels. The dialog runs on the GTK main thread and calls back there, once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

typedef struct _GtkWindow GtkWindow;

namespace vantorel {

struct FileDialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" matches every file
};

struct FileDialogRequest {
    bool directory = false;  // pick folders rather than files
    bool multiple = false;
    std::string title;                      // empty: "Select Folder" or "Open File"
    std::vector<FileDialogFilter> filters;  // files only; the first is selected
};

// Reads `directory`, `multiple`, `title` and `filters` ([{name, extensions}]); every key is
// optional, a mistyped one is an error. An extension may not hold a path separator or a
// pattern character.
Result<FileDialogRequest> parse_file_dialog_request(const Json& args);

// The page's answer: null when cancelled, a list of paths when `multiple`, else one path.
Json file_dialog_answer(const FileDialogRequest& request,
                        const std::optional<std::vector<std::string>>& paths);

// The shell pattern of an extension, matching letters of either case: "pdf" -> "*.[pP][dD][fF]".
std::string extension_pattern(std::string_view extension);

// Chosen paths, or nullopt when the dialog was cancelled or closed.
using FileDialogDone = std::function<void(std::optional<std::vector<std::string>>)>;

// Shows the dialog, transient for and modal to `parent` (may be null), and returns at once.
// Main thread only; `done` runs on the main thread when the dialog ends.
void show_file_dialog(GtkWindow* parent, const FileDialogRequest& request, FileDialogDone done);

}  // namespace vantorel
