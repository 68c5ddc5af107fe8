/*
 * Binds accelerator texts through keybinder and maps each press back to its Hotkey. The text from
 * Hotkey::accelerator() is the key throughout: it is bound, stored in bound_ and looked up again
 * in on_key. MainThreadHotkeys forwards calls to the main thread, where bound_ may be touched
 * without a lock.
 */
#include "platform/global_hotkeys.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <keybinder.h>
// Xlib names a type of its own Status, as a macro.
#undef Status

#include <utility>

#include "platform/main_thread.h"

namespace vantorel {

namespace {

// Key grabs exist on X11 only; a Wayland session has no general way to take one.
bool x11_display() {
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

}  // namespace

GlobalHotkeys::GlobalHotkeys(Handler handler) : handler_(std::move(handler)) {
    if (x11_display()) keybinder_init();
}

GlobalHotkeys::~GlobalHotkeys() {
    for (const auto& [accel, hk] : bound_) keybinder_unbind_all(accel.c_str());
}

void GlobalHotkeys::on_key(const char* keystring, void* data) {
    auto* self = static_cast<GlobalHotkeys*>(data);
    auto it = self->bound_.find(keystring);
    if (it != self->bound_.end() && self->handler_) self->handler_(it->second);
}

Status GlobalHotkeys::register_hotkey(const Hotkey& hotkey) {
    std::string accel = hotkey.accelerator();
    // Registering the same combination again succeeds without a second grab, so one unregister is
    // enough to release it.
    if (bound_.count(accel)) return {};
    if (!x11_display()) return Error("global hot keys need an X11 session");
    if (!keybinder_bind(accel.c_str(), &GlobalHotkeys::on_key, this))
        return make_error("the key combination {} is held by another application", accel);
    bound_.emplace(accel, hotkey);
    return {};
}

void GlobalHotkeys::unregister_hotkey(const Hotkey& hotkey) {
    std::string accel = hotkey.accelerator();
    // A combination that this object did not bind is left alone.
    if (bound_.erase(accel)) keybinder_unbind_all(accel.c_str());
}

Status MainThreadHotkeys::register_hotkey(const Hotkey& hotkey) {
    // Capturing by reference works because run_on_main returns only after the lambda has run.
    return run_on_main([this, &hotkey] { return inner_.register_hotkey(hotkey); });
}

void MainThreadHotkeys::unregister_hotkey(const Hotkey& hotkey) {
    run_on_main([this, &hotkey] { inner_.unregister_hotkey(hotkey); });
}

}  // namespace vantorel
