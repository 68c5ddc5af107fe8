// The last word of a start-up that cannot go on: a modal GTK error dialog with the reason,
// shown before the process ends, so that a program started from the desktop does not vanish
// without a trace. Call on the GTK main thread after GTK is initialised; returns when the
// user closes the dialog. Without a display it does nothing.
#pragma once

#include <string>

namespace vantorel {

// True when a dialog was shown (and has been closed).
bool show_fatal_error_dialog(const std::string& title, const std::string& message);

}  // namespace vantorel
