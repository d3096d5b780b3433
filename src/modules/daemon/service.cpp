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

void to_json(shared::json::OrderedJson& json, StartDaemonResult const& result)
{
    json = shared::json::OrderedJson {
        { "mode", result.mode },
        { "label", result.label },
        { "command", result.command },
        { "reused", result.reused },
    };
}

bool DaemonState::is_running() const
{
    auto value = running->lock("Daemon running");
    return value && **value;
}

std::string DaemonState::current_runtime_mode() const
{
    auto value = runtime_mode->lock("Daemon runtime mode");
    return value ? **value : std::string("unknown");
}

namespace service {

std::uint16_t env_port(std::string_view variable, std::uint16_t fallback, shared::env::Environment const& environment)
{
    return shared::env::port_from(environment, { variable }, fallback);
}

std::uint16_t control_port(shared::env::Environment const& environment)
{
    return env_port(kControlPortVariable, kDefaultControlPort, environment);
}

std::uint16_t external_port(shared::env::Environment const& environment)
{
    return env_port(kExternalPortVariable, kDefaultExternalPort, environment);
}

std::uint16_t pairing_port(shared::env::Environment const& environment)
{
    return env_port(kPairingPortVariable, kDefaultPairingPort, environment);
}

std::optional<std::uint16_t> explicit_daemon_external_port(shared::env::Environment const& environment)
{
    auto value = environment.get(kExternalPortVariable);
    if (!value)
        return std::nullopt;
    auto port = shared::env::parse_port(*value);
    if (!port || *port == 0)
        return std::nullopt;
    return port;
}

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

ErrorOr<std::filesystem::path> desktop_data_dir(shell::AppHandle& app)
{
    auto directory = app.app_data_dir();
    if (!directory)
        return Error::from_message("无法解析桌面数据目录: " + directory.error().message);
    return *directory;
}

ErrorOr<std::filesystem::path> source_default_application_root(shared::env::Environment const& environment)
{
    if (auto value = environment.get("KESTRIN_DEFAULT_APPLICATION_ROOT"))
        return std::filesystem::path(*value);
    return Error::from_message("源码开发模式未配置默认 Application 根目录");
}

ErrorOr<std::filesystem::path> source_runtime_python(shared::env::Environment const& environment)
{
    if (auto value = environment.get("KESTRIN_RUNTIME_PYTHON_BIN"))
        return std::filesystem::path(*value);
    return Error::from_message("源码开发模式未配置 Python 运行时");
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

void push_daemon_log_text(shell::AppHandle& app, DaemonState const& state, std::string_view message)
{
    push_daemon_log(app, state, std::string(message));
}

shared::json::OrderedJson startup_status(DaemonState const& state)
{
    shared::json::OrderedJson status = shared::json::OrderedJson::object();
    status["error"] = nullptr;
    if (auto error = state.startup_error->lock("Daemon startup error"); error && **error)
        status["error"] = ***error;
    auto starting = state.starting->lock("Daemon starting");
    status["starting"] = starting && **starting;
    return status;
}

std::deque<DaemonLogEvent> recent_logs(DaemonState const& state)
{
    auto logs = state.recent_logs->lock("Daemon log");
    if (!logs)
        return {};
    return **logs;
}

}

}
