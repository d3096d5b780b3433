#include "modules/daemon/identity.h"

#include "modules/daemon/control.h"
#include "modules/daemon/service.h"
#include "shared/env.h"
#include "shared/text.h"

#include <cmath>
#include <fmt/format.h>

namespace kestrin::modules::daemon::service {

namespace {

constexpr std::string_view kNoApplication = "Daemon 管理响应缺少 Application 状态，拒绝复用或覆盖该服务";
constexpr std::string_view kNoIdentity
    = "检测到旧版或不完整的 Lumivox Daemon：缺少运行实例身份。请先正常退出或升级该 Daemon，桌面端不会覆盖、结束它或启动第二个进程。";
constexpr std::string_view kInvalidIdentity
    = "检测到旧版或不完整的 Lumivox Daemon：运行实例身份无效。请先正常退出或升级该 Daemon，桌面端不会覆盖、结束它或启动第二个进程。";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool valid_instance_id(std::string_view id)
{
    constexpr std::string_view prefix = "sha256:";
    if (id.size() != prefix.size() + 64 || !id.starts_with(prefix))
        return false;
    return std::all_of(id.begin() + prefix.size(), id.end(), is_hex_digit);
}

// The port of a "ws://" or "wss://" URL whose host is not empty.
std::optional<std::uint16_t> external_url_port(std::string_view url)
{
    if (url.starts_with("ws://"))
        url.remove_prefix(5);
    else if (url.starts_with("wss://"))
        url.remove_prefix(6);
    else
        return std::nullopt;
    auto authority = url.substr(0, url.find('/'));
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto host = authority.substr(0, colon);
    if (host.starts_with('['))
        host.remove_prefix(1);
    if (host.ends_with(']'))
        host.remove_suffix(1);
    if (host.empty())
        return std::nullopt;
    auto port = authority.substr(colon + 1);
    // Only the digits and one "+": no blanks around them.
    if (port.empty() || shared::text::trim(port).size() != port.size())
        return std::nullopt;
    return shared::env::parse_port(port);
}

std::optional<std::uint32_t> identity_pid(shared::json::Json const& value)
{
    if (value.is_number_unsigned()) {
        auto pid = value.get<std::uint64_t>();
        if (pid >= 1 && pid <= 0xffffffffu)
            return static_cast<std::uint32_t>(pid);
    } else if (value.is_number_integer()) {
        auto pid = value.get<std::int64_t>();
        if (pid >= 1 && pid <= 0xffffffff)
            return static_cast<std::uint32_t>(pid);
    }
    return std::nullopt;
}

}

ErrorOr<RuntimeIdentity> daemon_runtime_identity(shared::json::Json const& status)
{
    if (!status.is_object() || !status.contains("application") || !status["application"].is_object())
        return Error::from_message(std::string(kNoApplication));
    if (!status.contains("runtime") || !status["runtime"].is_object())
        return Error::from_message(std::string(kNoIdentity));
    auto const& runtime = status["runtime"];
    auto text = [&](char const* key) -> std::optional<std::string> {
        auto found = runtime.find(key);
        if (found == runtime.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    auto const invalid = Error::from_message(std::string(kInvalidIdentity));
    auto version = text("sdk_version");
    if (!version || shared::text::trim(*version).empty())
        return invalid;
    if (text("instance_group") != "default")
        return invalid;
    auto instance = text("instance_id");
    if (!instance || !valid_instance_id(*instance))
        return invalid;
    auto url = text("external_url");
    auto port = url ? external_url_port(*url) : std::nullopt;
    if (!port)
        return invalid;
    auto pid = runtime.contains("pid") ? identity_pid(runtime["pid"]) : std::nullopt;
    if (!pid)
        return invalid;
    auto started = runtime.find("started_at");
    if (started == runtime.end() || !started->is_number() || !std::isfinite(started->get<double>()) || started->get<double>() <= 0)
        return invalid;
    return RuntimeIdentity { *pid, *port };
}

bool external_port_accepted(RuntimeIdentity const& identity, std::optional<std::uint16_t> explicit_external_port)
{
    return explicit_external_port ? identity.external_port == *explicit_external_port : identity.external_port != 0;
}

bool is_daemon_command_line(std::string_view command_line)
{
    auto normalized = shared::text::ascii_lower(command_line);
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    return normalized.contains("-m lumivox.runtime.daemon") || normalized.contains("lumivox/runtime/daemon/__main__.py")
        || normalized.contains("kestrin-runtime");
}

std::string runtime_mode_from_command_line(std::string_view command_line)
{
    return shared::text::ascii_lower(command_line).contains("kestrin-runtime") ? "binary" : "python";
}

ErrorOr<std::optional<std::uint32_t>> inspect_control_port_listener(std::uint16_t port, shared::process::ToolOptions const& options)
{
    auto pids = shared::process::listening_pids(port, options);
    if (!pids)
        return Error::from_message(fmt::format("无法确认端口 {} 的监听进程：{}，拒绝结束或覆盖任何进程", port, pids.error().message));
    if (pids->empty())
        return std::optional<std::uint32_t> {};
    // Not a stranger: the daemon may be one of them.
    if (pids->size() > 1)
        return Error::from_message(fmt::format("端口 {} 存在多个监听进程，拒绝结束或覆盖任何进程", port));
    auto const pid = pids->front();
    auto command_line = shared::process::process_command_line(pid, options);
    if (!command_line)
        return Error::from_message(fmt::format("无法读取端口 {} 监听进程 {}：{}", port, pid, command_line.error().message));
    if (!is_daemon_command_line(*command_line))
        return Error::with_code(std::string(kStrangerOnPort), fmt::format("端口 {} 已被非 Lumivox Daemon 进程 {} 占用，拒绝覆盖或启动第二个进程", port, pid));
    return std::optional<std::uint32_t> { pid };
}

std::optional<std::uint32_t> reusable_daemon_pid(std::uint16_t port, std::uint32_t reported, shared::process::ToolOptions const& options)
{
    auto pids = shared::process::listening_pids(port, options);
    if (!pids || pids->size() != 1 || pids->front() != reported)
        return std::nullopt;
    auto command_line = shared::process::process_command_line(reported, options);
    if (!command_line || !is_daemon_command_line(*command_line))
        return std::nullopt;
    return reported;
}

ErrorOr<std::optional<RuntimeIdentity>> probe_running_daemon(std::uint16_t control_port, std::optional<std::uint16_t> explicit_external_port,
    shared::process::ToolOptions const& options)
{
    auto answer = raw_control_request(control_port, "GET", "/daemon/status");
    if (!answer) {
        // Our own daemon that is not ready yet, or nothing at all: no daemon. Anything else that holds the port
        // must not be overwritten by a second daemon.
        auto listener = TRY(inspect_control_port_listener(control_port, options));
        if (listener || !accepts_connections(control_port))
            return std::optional<RuntimeIdentity> {};
        return Error::from_message(fmt::format("端口 {} 的服务暂时无法返回有效 Daemon 身份（{}），拒绝覆盖或启动第二个进程", control_port,
            answer.error().message));
    }
    if (answer->status != 200)
        return Error::from_message(fmt::format("端口 {} 的服务返回 HTTP {}，无法确认它是当前 Lumivox Daemon，拒绝覆盖或启动第二个进程", control_port,
            answer->status));
    auto identity = TRY(daemon_runtime_identity(answer->payload));
    if (!external_port_accepted(identity, explicit_external_port))
        return Error::from_message(fmt::format("Daemon 业务端口为 {}，与桌面端配置的 {} 不一致，拒绝错误接管", identity.external_port,
            explicit_external_port.value_or(kDefaultExternalPort)));
    return std::optional<RuntimeIdentity> { identity };
}

ErrorOr<bool> verify_control_listener(std::uint16_t port, shared::process::ToolOptions const& options)
{
    auto listener = inspect_control_port_listener(port, options);
    if (!listener || (!*listener && accepts_connections(port)))
        return Error::from_message(std::string(kIdentityMismatch));
    return listener->has_value();
}

}
