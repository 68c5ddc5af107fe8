// The application's event channel over the webviews: each event is handed to the listeners
// of every page, or of one window's page. Any thread.
#pragma once

#include "core/event_sink.h"
#include "platform/webview_shell.h"

namespace vantorel {

class WebviewEventSink final : public EventSink {
  public:
    explicit WebviewEventSink(WebviewShell& shell) : shell_(shell) {}
    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>& target) override {
        shell_.deliver_event(event, payload, target);
    }

  private:
    WebviewShell& shell_;
};

}  // namespace vantorel
