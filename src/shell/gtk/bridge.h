#pragma once
// The page's side of the bridge and its wire format, without any toolkit: the script injected into the top
// frame, the call messages it posts, the envelopes that answer them and the script that delivers an event.
// docs/bridge.md describes the protocol for front ends.

#include "shared/error.h"
#include "shell/call.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestrin::shell::gtk::bridge {

// The script message handler the page posts calls to.
inline constexpr std::string_view kHandlerName = "kestrin";
// The application's own origin; its pages are served from the embedded assets.
inline constexpr std::string_view kOrigin = "kestrin://localhost";

// Whether `uri` lies on kOrigin: exactly that scheme and host, no user part and no port.
bool is_app_origin(std::string_view uri);

// The document-start script that defines window.__KESTRIN_IPC__. Its calls carry `key`, which no other frame
// learns, so the shell can tell them from messages that other frames post to the same handler.
std::string injected_script(std::string_view key);

// One call as the page posts it: {"cmd", "args", "key"}.
struct Message {
    std::string cmd;
    nlohmann::json args;
    std::string key;
};

// Fails on text that is not a JSON object with a string "cmd"; missing "args" are an empty object.
ErrorOr<Message> parse_message(std::string_view text);

// The text a call is answered with: {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string envelope(Reply const&);

// Script that hands one event to the page's listeners; `payload` is JSON text.
std::string dispatch_script(std::string_view event, std::string_view payload);

}
