// The application handle that command bodies and tasks receive next to `AppState`: the event
// channel to the pages and the windows. Copies share the same objects; every member may be
// used from any thread. In the developer program the windows are a `NoWindowHost`.
#pragma once

#include <functional>
#include <memory>

#include "sched/app_mode.h"
#include "core/event_sink.h"
#include "platform/window_host.h"

namespace vantorel {

class OverlayController;
class TrayController;

struct AppHandle {
    std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();
    std::shared_ptr<WindowHost> windows = std::make_shared<NoWindowHost>();
    // Set when the windows exist; null in the developer program.
    std::shared_ptr<OverlayController> overlay;
    std::shared_ptr<TrayController> tray;
};

}  // namespace vantorel
