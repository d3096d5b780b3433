#pragma once
// The gateway chat's page events ("openclaw-chat-status", "openclaw-chat-stream", "openclaw-chat-debug"), the
// error text of a failed response frame, and the millisecond clock that stamps events, signatures and files.

#include "shared/json.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::openclaw {

using shared::json::Json;
using shared::json::OrderedJson;

enum class GatewayStatus { Connecting, Connected, Disconnected, Error };

std::string_view status_word(GatewayStatus);

struct OpenClawChatGatewayStatus {
    GatewayStatus status { GatewayStatus::Disconnected };
    std::string summary;

    bool operator==(OpenClawChatGatewayStatus const&) const = default;
};
void to_json(OrderedJson&, OpenClawChatGatewayStatus const&);

struct OpenClawChatStreamEvent {
    std::string type; // "text", "thinking", "done", "error", "phase"
    std::optional<std::string> run_id;
    std::optional<std::string> session_key;
    std::optional<std::string> delta;
    std::optional<std::string> phase;

    bool operator==(OpenClawChatStreamEvent const&) const = default;
};
// Absent members are left out.
void to_json(OrderedJson&, OpenClawChatStreamEvent const&);

struct OpenClawChatDebugEvent {
    std::uint64_t timestamp_ms { 0 };
    std::string level;
    std::string scope;
    std::string message;
};
void to_json(OrderedJson&, OpenClawChatDebugEvent const&);

OpenClawChatStreamEvent make_stream_event(std::string type, std::optional<std::string> run_id = {},
    std::optional<std::string> session_key = {}, std::optional<std::string> delta = {}, std::optional<std::string> phase = {});

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t current_time_millis();
// Replaces the clock (an empty function restores the system clock).
void set_clock_for_testing(std::function<std::uint64_t()>);

// "/error/message", "/error/code" or "/message", the first present, when it is a string; else
// "Gateway request failed".
std::string gateway_frame_error_message(Json const& frame);

// Emit to every window; a failure to emit is ignored.
void emit_status(shell::AppHandle&, OpenClawChatGatewayStatus const&);
void emit_stream(shell::AppHandle&, OpenClawChatStreamEvent const&);
// Also writes "[scope] message" to the program's logger at debug level.
void emit_debug(shell::AppHandle&, std::string_view level, std::string_view scope, std::string_view message);

}
