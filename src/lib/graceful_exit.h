#pragma once
// Run events and the graceful exit. The window system never ends the program directly: a close request of
// window "main" and every exit request are refused and start the exit sequence in the background, which stops
// the local tool servers, disconnects the gateway chat, cancels a running publish and stops the shared daemon
// when no other desktop program holds a lease. Once it has finished (EXIT_READY) it asks for the exit again,
// and that request passes. While a firmware flash runs, both requests are refused outright.

#include "modules/daemon/daemon_state.h"
#include "shared/async.h"
#include "shell/application.h"

#include <chrono>
#include <string_view>

namespace kestrin::lib {

using modules::daemon::EXIT_READY;
using modules::daemon::EXITING;

inline constexpr std::string_view kFirmwareExitBlockedEvent = "firmware-exit-blocked";
// How long the exit waits for a cancelled publish to end.
inline constexpr std::chrono::milliseconds kPublishCancelLimit { 3000 };

inline constexpr std::string_view kExitFailureTitle = "Lumivox Desktop";
inline constexpr std::string_view kExitFailureText = "运行服务暂时无法停止，桌面端仍保持打开。请查看 Daemon 实时日志后重试退出。";

// The run-event handler; on the main thread. Waits for nothing but the firmware check.
void handle_run_event(shell::AppHandle&, shell::RunEvent&);

// Runs graceful_exit_task on the blocking pool and returns at once.
void begin_graceful_exit(shell::AppHandle&);

// The exit sequence; blocking. Only the first of overlapping calls runs it; every call ends by asking for the
// exit with code 0 when the sequence has finished. A failing step leaves the program open: the failure goes to
// standard error, the daemon log and a message box, and the next request starts again.
void graceful_exit_task(shell::AppHandle&);

// Disconnects the gateway chat, then sends its debug line to the page.
shared::async::Task<void> disconnect_gateway_on_exit(shell::AppHandle&);

}
