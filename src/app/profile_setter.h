// The performance-profile setter handed to the automatic profile upgrade: it parses the name,
// records who chose it, stores the profile and gives it to the re-ranker and the two language-
// model handles (the summary handle through summary_profile_for). Until the settings
// commands exist this is the whole of applying a profile. The returned function may be called
// from any thread; it blocks on the database.
#pragma once

#include "db/database.h"
#include "llm/llm_handle.h"
#include "ml/reranker.h"
#include "sched/gpu_auto.h"

namespace vantorel {

// A name that is no profile fails with "Unknown profile: " and the name as given, before
// anything is written. The source is stored as "auto" when it is exactly "auto", else "user"
// (its write failing is ignored); a failed write of the profile is the error.
gpu_auto::ProfileSetter make_profile_setter(Database db, ml::RerankerHandle reranker,
                                            llm::LlmHandle chat_llm, llm::LlmHandle summary_llm);

}  // namespace vantorel
