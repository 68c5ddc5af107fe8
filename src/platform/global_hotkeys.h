// System-wide hot keys on X11 through key grabs (keybinder). A grab fails when another X
// client already holds the combination. Presses of a registered hot key reach the one
// handler on the GTK main thread (releases never do). Register and unregister on the main
// thread; `HotkeyService` lets the application's logic be tested without a display.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/result.h"
#include "platform/hotkey.h"

namespace vantorel {

class HotkeyService {
  public:
    virtual ~HotkeyService() = default;
    virtual Status register_hotkey(const Hotkey& hotkey) = 0;
    virtual void unregister_hotkey(const Hotkey& hotkey) = 0;
};

// Hands every call to `inner` on the GTK main thread and waits for it (at once when called
// there), so commands on worker threads may re-register hot keys. `inner` must outlive it.
class MainThreadHotkeys final : public HotkeyService {
  public:
    explicit MainThreadHotkeys(HotkeyService& inner) : inner_(inner) {}
    Status register_hotkey(const Hotkey& hotkey) override;
    void unregister_hotkey(const Hotkey& hotkey) override;

  private:
    HotkeyService& inner_;
};

// Accepts every hot key and grabs nothing: the registrar of a state without a desktop (the
// developer program, tests). Any thread.
class AcceptingHotkeys final : public HotkeyService {
  public:
    Status register_hotkey(const Hotkey&) override { return {}; }
    void unregister_hotkey(const Hotkey&) override {}
};

class GlobalHotkeys final : public HotkeyService {
  public:
    using Handler = std::function<void(const Hotkey&)>;

    // Call after GTK is initialised, on the main thread.
    explicit GlobalHotkeys(Handler handler);
    ~GlobalHotkeys() override;
    GlobalHotkeys(const GlobalHotkeys&) = delete;
    GlobalHotkeys& operator=(const GlobalHotkeys&) = delete;

    Status register_hotkey(const Hotkey& hotkey) override;
    void unregister_hotkey(const Hotkey& hotkey) override;

  private:
    static void on_key(const char* keystring, void* data);

    const Handler handler_;
    std::map<std::string, Hotkey> bound_;  // by accelerator text; main thread only
};

}  // namespace vantorel
