/*
 * Takes a file dialog from a page's JSON options to a JSON answer. parse_file_dialog_request
 * checks the options, show_file_dialog builds the native chooser and returns at once, and
 * on_response later collects the paths and passes them to the callback; file_dialog_answer shapes
 * them for the page. Between showing and response, a heap-allocated PendingDialog keeps the
 * chooser and the callback alive.
 */
#include "platform/file_dialog.h"

#include <gtk/gtk.h>

#include <cctype>

namespace vantorel {

namespace {

// The extension becomes part of a glob in extension_pattern, so pattern characters are refused;
// only a lone * is let through, as the wildcard for every file. Inner dots are fine, as in tar.gz.
bool valid_extension(std::string_view ext) {
    if (ext == "*") return true;
    if (ext.empty()) return false;
    for (char c : ext)
        if (c == '/' || c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') return false;
    return true;
}

// Owns the native dialog and the callback between `show` and the response.
struct PendingDialog {
    GtkFileChooserNative* native = nullptr;
    FileDialogDone done;
};

// Any response but accept, such as cancel or closing the window, leaves paths empty as nullopt.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    std::optional<std::vector<std::string>> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> chosen;
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* n = names; n; n = n->next) {
            chosen.emplace_back(static_cast<char*>(n->data));
            // The list and its strings are both ours: each name is freed here after copying, and
            // g_slist_free then frees only the list cells.
            g_free(n->data);
        }
        g_slist_free(names);
        // A choice without a local path (a remote location) counts as no choice.
        if (!chosen.empty()) paths = std::move(chosen);
    }
    // The callback is moved out and everything released before it runs, so it may open another
    // dialog. Neither pending nor dialog may be used after this.
    FileDialogDone done = std::move(pending->done);
    g_object_unref(pending->native);
    delete pending;
    done(std::move(paths));
}

}  // namespace

Result<FileDialogRequest> parse_file_dialog_request(const Json& args) {
    FileDialogRequest request;
    if (!args.is_object()) return Error("the file dialog needs an options object");
    // A missing key and an explicit null are treated alike: out keeps the default from
    // FileDialogRequest.
    auto flag = [&args](const char* key, bool& out) -> Status {
        auto it = args.find(key);
        if (it == args.end() || it->is_null()) return {};
        if (!it->is_boolean()) return make_error("the file dialog's {} must be true or false", key);
        out = it->get<bool>();
        return {};
    };
    VANTOREL_TRY(flag("directory", request.directory));
    VANTOREL_TRY(flag("multiple", request.multiple));
    if (auto it = args.find("title"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) return Error("the file dialog's title must be text");
        request.title = it->get<std::string>();
    }
    if (auto it = args.find("filters"); it != args.end() && !it->is_null()) {
        if (!it->is_array()) return Error("the file dialog's filters must be a list");
        for (const Json& f : *it) {
            // An entry that is not an object yields no name, so the test below rejects it without
            // reading further. A valid one looks like {"name": "PDF", "extensions": ["pdf"]}.
            auto name = f.is_object() ? json_string(f, "name") : std::nullopt;
            auto exts = f.is_object() ? f.find("extensions") : f.end();
            if (!name || exts == f.end() || !exts->is_array())
                return Error("a file dialog filter needs a name and a list of extensions");
            FileDialogFilter filter{*name, {}};
            for (const Json& e : *exts) {
                // One bad extension fails the whole request; it is not dropped silently.
                if (!e.is_string() || !valid_extension(e.get<std::string>()))
                    return make_error("the file dialog filter {} has an invalid extension", *name);
                filter.extensions.push_back(e.get<std::string>());
            }
            request.filters.push_back(std::move(filter));
        }
    }
    return request;
}

Json file_dialog_answer(const FileDialogRequest& request,
                        const std::optional<std::vector<std::string>>& paths) {
    if (!paths || paths->empty()) return nullptr;
    // The shape follows the request, not the number of paths: a single choice is "/a" without
    // multiple and ["/a"] with it.
    if (!request.multiple) return Json(paths->front());
    Json list = Json::array();
    for (const auto& p : *paths) list.push_back(p);
    return list;
}

// Characters that are not letters are copied as they are: mp3 becomes *.[mM][pP]3.
std::string extension_pattern(std::string_view extension) {
    if (extension == "*") return "*";
    std::string out = "*.";
    for (char c : extension) {
        // isalpha is undefined for negative values, which bytes of non-ASCII text can be where
        // char is signed.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

void show_file_dialog(GtkWindow* parent, const FileDialogRequest& request, FileDialogDone done) {
    const GtkFileChooserAction action =
        request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = !request.title.empty()
                                  ? request.title
                                  : (request.directory ? "Select Folder" : "Open File");
    // The chooser comes with a reference that this code owns, released in on_response.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.c_str(), parent, action, request.directory ? "_Select" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // Keeps the choice to local files, since the answer is made of file names and not URIs.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
    // Starts in the home folder: GTK's own chooser may otherwise open on its recent files,
    // where a folder chooser has nothing to select and a typed location cannot be accepted.
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    // Filters are ignored when folders are picked.
    if (!request.directory) {
        for (const auto& f : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();  // floating; the chooser sinks it
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions)
                gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    // The signal handler now owns pending and frees it on the response. Only native and done go
    // in, so request need not outlive this call.
    auto* pending = new PendingDialog{native, std::move(done)};
    g_signal_connect(native, "response", G_CALLBACK(on_response), pending);
    // Comes last, once the response handler is connected and the chooser is fully set up.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace vantorel
