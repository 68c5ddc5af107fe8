// The two ways the shared search engine's caches are rebuilt from outside: the start-up
// warm-up, which reads and builds without the engine's lock and installs under it only when
// no index change came in between, and the follow-up of an index change, which holds the lock
// for the whole rebuild. Both block the calling thread (a task-runtime worker, never the GTK
// main thread); any thread may call them.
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

// The follow-up of an index change: under the engine's lock, invalidates the caches and warms
// them again; a failed warm-up is logged as a warning ("Failed to warm BM25 cache: ...").
void warm_search_caches(const SharedSearchEngine& engine);

}  // namespace vantorel::search
