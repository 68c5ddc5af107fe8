/*
 * Maps the heal triggers to fixed labels; a value outside the enumerators yields "boot" instead of
 * running off the function's end.
 */
#include "indexer/run_jobs.h"

namespace vantorel::indexer {

std::string_view heal_trigger_name(HealTrigger trigger) {
    switch (trigger) {
        case HealTrigger::Boot:
            return "boot";
        case HealTrigger::MidRun:
            return "mid-run";
        case HealTrigger::EndOfRun:
            return "end-of-run";
        case HealTrigger::ModelChange:
            return "model-change";
    }
    return "boot";
}

}  // namespace vantorel::indexer
