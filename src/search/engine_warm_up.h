// The two ways the shared search engine's caches are rebuilt from outside: the start-up
// warm-up, and the follow-up of an index change. Neither holds the engine's lock while it reads
// rows or builds the keyword cache: each takes it only briefly, to install what it built when
// no newer index change came in between, so searches never wait for a rebuild. Both block the
// calling thread (a task-runtime worker, never the GTK main thread); any thread may call them.
#pragma once

#include <functional>

#include "core/result.h"
#include "search/search_engine.h"

namespace vantorel::search {

// Called without the engine's lock at the two points where an index change can slip in:
// before the lists are installed and before the keyword cache is installed.
struct WarmUpHooks {
    std::function<void()> before_phase_a;
    std::function<void()> before_phase_b;
};

// The start-up warm-up: notes the generation, reads every chunk and file row and installs the
// two lists (Phase A), then builds the keyword cache and installs it (Phase B); each install
// is dropped when the generation moved meanwhile. The lock is held three times, briefly.
// Fails with the database's error or "warm-up blocking task join: ..." for a failed build.
Status build_and_install_warm_cache(const SharedSearchEngine& engine,
                                    const WarmUpHooks& hooks = {});

// Called without the engine's lock once the follow-up below has hidden the change's deleted
// files (`after_begin`) and once it has built the new caches, before it installs them
// (`before_install`).
struct RebuildHooks {
    std::function<void()> after_begin;
    std::function<void()> before_install;
};

// The follow-up of an index change. The caches in use keep serving searches while new ones are
// built, without the files the change deleted: the ids of the files still in the database are
// read first, and the installed file list is replaced by one without the others (so no search
// after this call began returns a deleted file's row; chunks leave the index only with their
// file's row, a re-index writing the file under a new id). Then every row is read and the
// keyword cache built off the lock, and the three caches are installed together under the
// generation this call opened; a newer change's rebuild supersedes it. A database error or a
// failed build empties the caches (searches then read the database) and is logged as a warning
// ("Failed to warm BM25 cache: ..."); an index without chunks empties them too.
void warm_search_caches(const SharedSearchEngine& engine, const RebuildHooks& hooks = {});

}  // namespace vantorel::search
