#pragma once
// Daemon settings that the rest of the program reads (ports, the shared instance root, the source-code runtime
// switch, the data directory), the daemon log, and the page's read-only view of the daemon state. Settings
// are read anew on every call; nothing is cached.

#include "modules/daemon/daemon_state.h"
#include "shared/env.h"
#include "shared/error.h"
#include "shell/app_handle.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::daemon::service {

inline constexpr std::string_view kLogEvent = "daemon-log";

inline constexpr std::string_view kControlPortVariable = "KESTRIN_RUNTIME_CONTROL_PORT";
inline constexpr std::string_view kExternalPortVariable = "KESTRIN_RUNTIME_EXTERNAL_PORT";
inline constexpr std::string_view kPairingPortVariable = "KESTRIN_RUNTIME_PAIRING_PORT";
inline constexpr std::uint16_t kDefaultControlPort = 8767;
inline constexpr std::uint16_t kDefaultExternalPort = 8765;
inline constexpr std::uint16_t kDefaultPairingPort = 37021;

// The variable, trimmed, as an unsigned 16-bit decimal with at most one leading "+"; `fallback` when it is
// unset, not valid UTF-8, or anything else.
std::uint16_t env_port(std::string_view variable, std::uint16_t fallback, shared::env::Environment const& = shared::env::process_environment());
std::uint16_t control_port(shared::env::Environment const& = shared::env::process_environment());
std::uint16_t external_port(shared::env::Environment const& = shared::env::process_environment());
std::uint16_t pairing_port(shared::env::Environment const& = shared::env::process_environment());
// KESTRIN_RUNTIME_EXTERNAL_PORT only when it holds a valid, non-zero port; no default.
std::optional<std::uint16_t> explicit_daemon_external_port(shared::env::Environment const& = shared::env::process_environment());

// KESTRIN_RUNTIME_INSTANCE_ROOT exactly as set (any value, the empty one included); else HOME joined with
// ".lumivox/runtime-instance"; else the error "HOME is unavailable". Touches no file.
ErrorOr<std::filesystem::path> runtime_instance_root(shared::env::Environment const& = shared::env::process_environment());

// The development source-code runtime: KESTRIN_SERVER_DEV_SOURCE_CODE_RUNTIME whose trimmed value is exactly
// "1" (the other switch words do not count); unset or not valid UTF-8 is off.
bool dev_source_runtime_enabled(shared::env::Environment const& = shared::env::process_environment());

// The application's data directory; "无法解析桌面数据目录: {}" with the shell's error text when it has none.
ErrorOr<std::filesystem::path> desktop_data_dir(shell::AppHandle&);

// KESTRIN_DEFAULT_APPLICATION_ROOT, untrimmed; "源码开发模式未配置默认 Application 根目录" when unset or not UTF-8.
ErrorOr<std::filesystem::path> source_default_application_root(shared::env::Environment const& = shared::env::process_environment());
// KESTRIN_RUNTIME_PYTHON_BIN, untrimmed; "源码开发模式未配置 Python 运行时" when unset or not UTF-8.
ErrorOr<std::filesystem::path> source_runtime_python(shared::env::Environment const& = shared::env::process_environment());

// Appends `message` to the log with the next id and the current Unix time in milliseconds, keeps the newest
// kRecentLogLimit entries, and emits the entry as "daemon-log". Ids are handed out, stored and emitted in one
// order.
void push_daemon_log(shell::AppHandle&, DaemonState const&, std::string message);
void push_daemon_log_text(shell::AppHandle&, DaemonState const&, std::string_view message);

// {"error": the last start's error text or null, "starting": bool}, in this order.
shared::json::OrderedJson startup_status(DaemonState const&);
// A copy of the kept log, oldest first.
std::deque<DaemonLogEvent> recent_logs(DaemonState const&);

}
