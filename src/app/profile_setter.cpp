/*
 * Builds one closure that turns a profile name into a stored setting and then into the live
 * profile of three model handles; the handles change last, so a failed write leaves them as they
 * were.
 */
#include "app/profile_setter.h"

#include "db/settings_keys.h"
#include "sched/performance_profile.h"

namespace vantorel {

gpu_auto::ProfileSetter make_profile_setter(Database db, ml::RerankerHandle reranker,
                                            llm::LlmHandle chat_llm, llm::LlmHandle summary_llm) {
    return [db = std::move(db), reranker = std::move(reranker), chat_llm = std::move(chat_llm),
            summary_llm = std::move(summary_llm)](std::string_view profile,
                                                  std::string_view source) mutable -> Status {
        VANTOREL_ASSIGN_OR_RETURN(PerformanceProfile parsed, performance_profile_from_str(profile));
        // The stored text comes from the parsed value, not from the caller's view, so the database
        // and the handles get the same spelling.
        const std::string name(performance_profile_name(parsed));
        (void)db.set_setting(settings::kPerformanceProfileSource,
                             source == "auto" ? "auto" : "user");
        VANTOREL_TRY(db.set_setting(settings::kPerformanceProfile, name));
        reranker.set_profile(name);
        chat_llm.set_profile(name);
        summary_llm.set_profile(llm::summary_profile_for(name));
        return {};
    };
}

}  // namespace vantorel
