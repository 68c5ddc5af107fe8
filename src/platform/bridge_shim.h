// The script the shell injects at document start into the top frame of every application
// page: the page's side of the bridge (invoke, listen, the window label, the asset origin)
// as the frozen object `window.__VANTOREL_SHELL__`. Constant text; any thread.
#pragma once

#include <string>

namespace vantorel {

// The shim for one window. `token` is that window's secret: the shell answers only messages
// that carry it, so frames of other origins (which cannot read the shim's closure) cannot
// call commands.
std::string bridge_shim_source(const std::string& label, const std::string& token,
                               const std::string& asset_origin, const std::string& handler_name);

// The script that hands one event to the page's listeners.
std::string event_dispatch_script(const std::string& event, const std::string& payload_json,
                                  const std::string& target_json);

}  // namespace vantorel
