// The search view's commands: `search` (one query at a time through the engine, the newest
// search cancelling the one in flight, re-ranked by the cross-encoder on the blocking pool,
// logged and recorded in the history), the search history, saved views, the page's search
// preferences and the query analysis; beside them files like a given one (from the text
// vectors), a metadata field's values and the recently indexed files. Registered once at
// start-up; the bodies run on the command pool, any number at once: searches meet only at the
// engine's lock and the cancel slot.
#pragma once

#include "commands/command_table.h"

namespace vantorel {

void add_search_commands(CommandTable& table);

}  // namespace vantorel
