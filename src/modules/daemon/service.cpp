#include "modules/daemon/service.h"

#include "shared/text.h"

#include <chrono>

namespace kestrin::modules::daemon {

void to_json(shared::json::OrderedJson& json, DaemonLogEvent const& event)
{
    json = shared::json::OrderedJson {
        { "id", event.id },
        { "message", event.message },
        { "timestampMs", event.timestamp_ms },
    };
}

namespace service {

bool dev_source_runtime_enabled(shared::env::Environment const& environment)
{
    auto value = environment.get("KESTRIN_SERVER_DEV_SOURCE_CODE_RUNTIME");
    return value && shared::text::trim(*value) == "1";
}

ErrorOr<std::filesystem::path> runtime_instance_root(shared::env::Environment const& environment)
{
    if (auto root = environment.raw("KESTRIN_RUNTIME_INSTANCE_ROOT"))
        return std::filesystem::path(*root);
    if (auto home = environment.raw("HOME"))
        return std::filesystem::path(*home) / ".lumivox" / "runtime-instance";
    return Error::from_message("HOME is unavailable");
}

static std::uint64_t unix_time_ms()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return milliseconds < 0 ? 0 : static_cast<std::uint64_t>(milliseconds);
}

void push_daemon_log(shell::AppHandle& app, DaemonState const& state, std::string message)
{
    // Held until the emit, so the page sees the entries in id order.
    auto sequence = state.log_sequence->lock("Daemon log sequence");
    if (!sequence)
        return;
    DaemonLogEvent entry { ++**sequence, std::move(message), unix_time_ms() };
    if (auto logs = state.recent_logs->lock("Daemon log")) {
        (*logs)->push_back(entry);
        while ((*logs)->size() > kRecentLogLimit)
            (*logs)->pop_front();
    }
    app.emit(kLogEvent, shared::json::OrderedJson(entry));
}

}

}
