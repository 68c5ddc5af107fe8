/*
 * Builds two pieces of JavaScript: the shim that gives a page its end of the bridge, and the short
 * call that delivers one event to it. Requests go from the page through invoke to the message
 * handler, and the answer comes back as JSON text; events go the other way, through __dispatch to
 * the handlers registered with listen.
 */
#include "platform/bridge_shim.h"

#include "core/json.h"

namespace vantorel {

namespace {

// The placeholders stand without quotes because JSON text, quotes included, takes their place. The
// token stays in the closure and is not a property of the frozen object. A failed invoke rejects
// with a plain string, not an Error. dispatch walks a copy of the handlers, so one may unsubscribe
// while it runs, and one that throws does not stop the rest.
constexpr const char* kShim = R"JS((() => {
  'use strict';
  const label = __LABEL__;
  const token = __TOKEN__;
  const assetOrigin = __ASSET__;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers[__HANDLER__];
  const listeners = new Map();
  let nextId = 1;

  async function invoke(cmd, args) {
    if (!channel) throw 'the shell bridge is not available';
    const message = { token, cmd: String(cmd), args: args === undefined ? {} : args };
    // The shell answers with the text of {ok, value} or {ok, error}.
    const text = await channel.postMessage(message);
    let reply = null;
    try { reply = typeof text === 'string' ? JSON.parse(text) : null; } catch (e) { reply = null; }
    if (reply && reply.ok === true) return reply.value === undefined ? null : reply.value;
    throw reply && typeof reply.error === 'string' ? reply.error : 'malformed reply';
  }

  function listen(event, handler, target) {
    const id = nextId++;
    let byId = listeners.get(event);
    if (!byId) { byId = new Map(); listeners.set(event, byId); }
    byId.set(id, { handler, target: target == null ? null : String(target) });
    return () => { const m = listeners.get(event); if (m) m.delete(id); };
  }

  function dispatch(event, payload, target) {
    const byId = listeners.get(event);
    if (!byId) return;
    for (const { handler, target: wanted } of Array.from(byId.values())) {
      if (wanted !== null && wanted !== target) continue;
      try { handler({ event, payload, windowLabel: target }); }
      catch (e) { console.error('[shell] listener of', event, 'failed:', e); }
    }
  }

  Object.defineProperty(window, '__VANTOREL_SHELL__', {
    value: Object.freeze({ label, assetOrigin, invoke, listen, __dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// The search resumes behind the inserted text, so a replacement that contains the placeholder
// cannot loop for ever.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

}  // namespace

std::string bridge_shim_source(const std::string& label, const std::string& token,
                               const std::string& asset_origin, const std::string& handler_name) {
    std::string s = kShim;
    // dump_json makes a JavaScript literal of the value: main gives const label = "main".
    replace_all(s, "__LABEL__", dump_json(Json(label)));
    replace_all(s, "__TOKEN__", dump_json(Json(token)));
    replace_all(s, "__ASSET__", dump_json(Json(asset_origin)));
    replace_all(s, "__HANDLER__", dump_json(Json(handler_name)));
    return s;
}

// Only the event name is encoded here; payload_json and target_json go in as they are and must
// already be JSON text. A target of null reaches only listeners without a target, while "main"
// reaches those and the ones bound to main. On a page without the shim the script does nothing.
std::string event_dispatch_script(const std::string& event, const std::string& payload_json,
                                  const std::string& target_json) {
    return "window.__VANTOREL_SHELL__ && window.__VANTOREL_SHELL__.__dispatch(" +
           dump_json(Json(event)) + ", " + payload_json + ", " + target_json + ");";
}

}  // namespace vantorel
