/*
 * Shows one error dialog and blocks in its own GTK loop until it is closed.
 */
#include "platform/fatal_dialog.h"

#include <gtk/gtk.h>

namespace vantorel {

bool show_fatal_error_dialog(const std::string& title, const std::string& message) {
    if (gdk_display_get_default() == nullptr) return false;
    // The "%s" format keeps percent signs in the text literal.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    // Handling the pending events afterwards lets the window disappear before the caller goes on.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

}  // namespace vantorel
