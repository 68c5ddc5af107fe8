// The application handle that command bodies and tasks receive next to `AppState`: the event
// channel to the pages, the windows, the one task runtime of the process, the app-mode switcher
// and the shell's hot-key registrar. Copies share the same objects; every member may be used
// from any thread. In the developer program the windows are a `NoWindowHost`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/event_sink.h"
#include "core/task_runtime.h"
#include "platform/window_host.h"

namespace vantorel {

class HotkeyService;
class ModeSwitcher;
class OverlayController;
class TrayController;
struct ModelConstructors;

struct AppHandle {
    std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();
    std::shared_ptr<WindowHost> windows = std::make_shared<NoWindowHost>();
    // The background tasks and the blocking pool. The owner shuts it down (joining every task)
    // before the shared state and the windows go; null only in tests that start no task.
    std::shared_ptr<TaskRuntime> runtime;
    // Set when the windows exist; null in the developer program.
    std::shared_ptr<OverlayController> overlay;
    std::shared_ptr<TrayController> tray;
    // How the boot loader and the model commands build models; null: no model can be built.
    std::shared_ptr<const ModelConstructors> models{};
    // The one app-mode switcher: every mode change (commands, the mode hot key) goes through
    // it. Made by start-up and by `HeadlessApp`; null in tests that switch no mode.
    std::shared_ptr<ModeSwitcher> modes = nullptr;
    // Registers and unregisters global hot keys where the shell wants it (the UI thread); the
    // headless state's accepts every key. Null: no hot key can be registered.
    std::shared_ptr<HotkeyService> hotkeys = nullptr;
    // Sets the tray icon's theme (0 system, 1 light, 2 dark) and redraws it; empty without a
    // tray.
    std::function<void(uint8_t theme)> set_tray_theme = nullptr;
};

}  // namespace vantorel
