// What the running instance does when the program is launched again: with "--search TEXT"
// the text becomes the pending query and the search overlay is shown (the overlay page then
// takes the text); otherwise the main window is shown, un-minimised and focused. Called on
// the single-instance listener's thread; the window work is posted to the UI thread.
#pragma once

#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "platform/single_instance.h"

namespace vantorel {

// Trims Unicode white space (ASCII blanks, NBSP, the U+2000 range, line and paragraph
// separators, ideographic space) at both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view text);

void handle_second_launch(const InstanceMessage& message, AppState& state, AppHandle& app);

// Stores a handed-over search text and shows the overlay; blank text does nothing.
void hand_over_search_text(std::string_view text, AppState& state, AppHandle& app);

}  // namespace vantorel
