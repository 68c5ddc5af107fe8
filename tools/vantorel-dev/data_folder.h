// The one rule for every subcommand's --data-dir: the tools that act as the application at its
// start or build an index make a missing folder as the application makes its own; the tools
// that need an index refuse a folder without one and create nothing. Opens the folder's
// database or its whole shared state under that rule. Called on the main thread.
#pragma once

#include <memory>
#include <string>

#include "app/app_state_builder.h"
#include "core/result.h"
#include "db/database.h"

namespace vantorel::dev {

enum class DataFolderUse {
    // Acts as the application at its start (db, sched, app) or builds an index (index,
    // queue): a missing folder is made mode 0700, and so are the missing folders above it.
    Create,
    // Reads or changes an index that must be there already (search, search-cache, heal,
    // reindex, sweep, watch): nothing is created.
    NeedsIndex,
};

// How `data_dir` may be opened for `use`. NeedsIndex refuses a folder that holds no index
// database with "no index in DIR: make one with `vantorel-dev index --data-dir DIR FOLDER`",
// and a path that is something other than a folder with "DIR is not a folder".
Result<MissingDataFolder> data_folder_rule(const std::string& data_dir, DataFolderUse use);

// The index database of `data_dir`, opened as the application opens it, under the rule.
Result<Database> open_in(const std::string& data_dir, DataFolderUse use);

// The application's shared state over `data_dir` (HeadlessApp), under the rule; `options`'
// own `missing` is replaced by the rule's.
Result<std::unique_ptr<HeadlessApp>> open_headless(const std::string& data_dir, DataFolderUse use,
                                                   HeadlessOptions options = {});

}  // namespace vantorel::dev
