/*
 * Creates one process-wide gate on first use and returns that same object afterwards.
 */
#include "sched/hotkey_gate.h"

namespace vantorel {

HotkeyGate& HotkeyGate::process() {
    static HotkeyGate gate;
    return gate;
}

}  // namespace vantorel
