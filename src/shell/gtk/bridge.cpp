#include "shell/gtk/bridge.h"

#include "shared/json.h"

#include <fmt/format.h>

namespace kestrin::shell::gtk::bridge {

namespace {

// Calls are posted as strings, which keeps them clear of the engine's value conversions. Answers come back as the
// reply's message text, which the engine hands over as a rejection: a text crosses without any script value of
// the program's (see PageReply), and the envelope in it carries results and structured error values alike.
// Whatever else settles the reply (the engine's own failure, or no answer) did not come from the program.
constexpr std::string_view kScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.kestrin;
  const key = __KESTRIN_KEY__;
  const listeners = new Map(); // event name -> Map(handler id -> handler)
  let nextHandlerId = 1;

  async function invoke(cmd, args = {}) {
    let reply;
    try {
      await channel.postMessage(JSON.stringify({ cmd, args, key }));
      reply = "no answer";
    } catch (failure) {
      reply = failure && typeof failure.message === "string" ? failure.message : String(failure);
    }
    if (!reply.startsWith('{"ok":')) throw `IPC bridge unavailable: ${reply}`;
    const envelope = JSON.parse(reply);
    if (envelope.ok) return envelope.value;
    throw envelope.error;
  }

  async function listen(event, handler) {
    const id = nextHandlerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    const handlers = listeners.get(event);
    handlers.set(id, handler);
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return async () => {
      if (handlers.delete(id)) await invoke("plugin:event|unlisten", { event, handler: id });
    };
  }

  function __dispatch(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers.values()]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(`[bridge] listener of ${event} failed:`, error);
      }
    }
  }

  Object.defineProperty(window, "__KESTRIN_IPC__", {
    value: Object.freeze({ invoke, listen, __dispatch }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
)JS";

std::string json_string(std::string_view text) { return shared::json::dump_compact(nlohmann::json(text)); }

}

bool is_app_origin(std::string_view uri)
{
    if (!uri.starts_with(kOrigin))
        return false;
    auto rest = uri.substr(kOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string injected_script(std::string_view key)
{
    std::string script(kScript);
    constexpr std::string_view placeholder = "__KESTRIN_KEY__";
    script.replace(script.find(placeholder), placeholder.size(), json_string(key));
    return script;
}

ErrorOr<Message> parse_message(std::string_view text)
{
    auto parsed = TRY(shared::json::parse(text));
    if (!parsed.is_object())
        return Error::from_message("the message is not a JSON object");
    auto cmd = parsed.find("cmd");
    if (cmd == parsed.end() || !cmd->is_string())
        return Error::from_message("the message names no command");
    Message message { cmd->get<std::string>(), nlohmann::json::object(), {} };
    if (auto args = parsed.find("args"); args != parsed.end())
        message.args = std::move(*args);
    if (auto key = parsed.find("key"); key != parsed.end() && key->is_string())
        message.key = key->get<std::string>();
    return message;
}

std::string envelope(Reply const& reply)
{
    if (reply.outcome == Outcome::Resolved)
        return fmt::format(R"({{"ok":true,"value":{}}})", reply.json);
    return fmt::format(R"({{"ok":false,"error":{}}})", reply.json);
}

std::string dispatch_script(std::string_view event, std::string_view payload)
{
    // The payload travels as a string for JSON.parse: in an object literal a "__proto__" key would set the
    // prototype instead of making a property.
    return fmt::format("window.__KESTRIN_IPC__.__dispatch({}, JSON.parse({}));", json_string(event), json_string(payload));
}

}
