#include "modules/openclaw/events.h"

#include "shared/log.h"
#include "shell/app_handle.h"

#include <chrono>
#include <mutex>

namespace kestrin::modules::openclaw {

std::string_view status_word(GatewayStatus status)
{
    switch (status) {
    case GatewayStatus::Connecting:
        return "connecting";
    case GatewayStatus::Connected:
        return "connected";
    case GatewayStatus::Disconnected:
        return "disconnected";
    case GatewayStatus::Error:
        return "error";
    }
    return "error";
}

void to_json(OrderedJson& json, OpenClawChatGatewayStatus const& status)
{
    json = OrderedJson::object();
    json["status"] = status_word(status.status);
    json["summary"] = status.summary;
}

void to_json(OrderedJson& json, OpenClawChatStreamEvent const& event)
{
    json = OrderedJson::object();
    json["type"] = event.type;
    if (event.run_id)
        json["runId"] = *event.run_id;
    if (event.session_key)
        json["sessionKey"] = *event.session_key;
    if (event.delta)
        json["delta"] = *event.delta;
    if (event.phase)
        json["phase"] = *event.phase;
}

void to_json(OrderedJson& json, OpenClawChatDebugEvent const& event)
{
    json = OrderedJson::object();
    json["timestampMs"] = event.timestamp_ms;
    json["level"] = event.level;
    json["scope"] = event.scope;
    json["message"] = event.message;
}

OpenClawChatStreamEvent make_stream_event(std::string type, std::optional<std::string> run_id,
    std::optional<std::string> session_key, std::optional<std::string> delta, std::optional<std::string> phase)
{
    return { std::move(type), std::move(run_id), std::move(session_key), std::move(delta), std::move(phase) };
}

namespace {

std::mutex g_clock_mutex;
std::function<std::uint64_t()> g_clock;

}

std::uint64_t current_time_millis()
{
    {
        std::lock_guard lock(g_clock_mutex);
        if (g_clock)
            return g_clock();
    }
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

void set_clock_for_testing(std::function<std::uint64_t()> clock)
{
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}

std::string gateway_frame_error_message(Json const& frame)
{
    for (auto pointer : { "/error/message", "/error/code", "/message" }) {
        Json::json_pointer location(pointer);
        if (!frame.contains(location))
            continue;
        auto const& found = frame.at(location);
        if (found.is_string())
            return found.get<std::string>();
        break;
    }
    return "Gateway request failed";
}

void emit_status(shell::AppHandle& app, OpenClawChatGatewayStatus const& status)
{
    app.emit("openclaw-chat-status", OrderedJson(status));
}

void emit_stream(shell::AppHandle& app, OpenClawChatStreamEvent const& event)
{
    app.emit("openclaw-chat-stream", OrderedJson(event));
}

void emit_debug(shell::AppHandle& app, std::string_view level, std::string_view scope, std::string_view message)
{
    OpenClawChatDebugEvent event { current_time_millis(), std::string(level), std::string(scope), std::string(message) };
    app.emit("openclaw-chat-debug", OrderedJson(event));
    shared::log::debug(scope, message);
}

}
