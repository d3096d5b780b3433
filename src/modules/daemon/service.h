#pragma once
// Daemon operations that the rest of the program calls: where the shared runtime instance lives and the daemon
// log.

#include "modules/daemon/daemon_state.h"
#include "shared/env.h"
#include "shared/error.h"
#include "shell/app_handle.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrin::modules::daemon::service {

inline constexpr std::string_view kLogEvent = "daemon-log";

// KESTRIN_RUNTIME_INSTANCE_ROOT exactly as set (any value, the empty one included); else HOME joined with
// ".lumivox/runtime-instance"; else the error "HOME is unavailable". Touches no file.
ErrorOr<std::filesystem::path> runtime_instance_root(shared::env::Environment const& = shared::env::process_environment());

// The development source-code runtime: KESTRIN_SERVER_DEV_SOURCE_CODE_RUNTIME whose trimmed value is exactly
// "1" (the other switch words do not count); unset or not valid UTF-8 is off.
bool dev_source_runtime_enabled(shared::env::Environment const& = shared::env::process_environment());

// Appends `message` to the log with the next id and the current Unix time in milliseconds, keeps the newest
// kRecentLogLimit entries, and emits the entry as "daemon-log". Ids are handed out, stored and emitted in one
// order.
void push_daemon_log(shell::AppHandle&, DaemonState const&, std::string message);

}
