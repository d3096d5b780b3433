#pragma once
// Start, stop and monitoring of the one daemon that every desktop program of the user shares. A start
// activates the shared runtime, checks what answers on the control port and takes it over; a stop asks the
// runtime to take it down. Both hold the lifecycle lock; a stop first raises the stop request and cancels an
// activation in progress, so it never waits long for a start. While this process manages the daemon, one
// monitor thread probes it and tells the page when it disappears ("daemon-exited") or comes back under another
// process id ("daemon-reconnected"). Everything here blocks: call it from the blocking pool.

#include "modules/daemon/daemon_state.h"
#include "modules/daemon/runtime.h"
#include "shared/error.h"
#include "shell/app_handle.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kestrin::modules::daemon::service {

inline constexpr std::string_view kStoppedEvent = "daemon-stopped";
inline constexpr std::string_view kExitedEvent = "daemon-exited";
inline constexpr std::string_view kReconnectedEvent = "daemon-reconnected";

inline constexpr std::string_view kReconnectedLog = "[系统] Runtime 已切换，桌面端已重新连接";

// The process id of the daemon that answers on the control port and is its one listener; nothing when no
// such daemon is there (refusals included).
using DaemonProbe = std::function<std::optional<std::uint32_t>()>;

// The probe of the control port with the ports of the current settings.
std::optional<std::uint32_t> probe_alive_daemon();

struct MonitorSettings {
    // The pause after each pass.
    std::chrono::milliseconds period { std::chrono::seconds(1) };
    // Empty: probe_alive_daemon.
    DaemonProbe probe;
};

struct LifecycleSettings {
    RuntimeSettings runtime;
    MonitorSettings monitor;

    static LifecycleSettings for_this_program();
};

// Takes over the shared daemon, activating the runtime first unless this process manages one already. Refused
// while another start runs ("Daemon 正在启动中") or the program exits ("Desktop is exiting"). After a takeover
// the application the store last selected is selected again when the daemon lost its selection (a failure
// there is only logged). The outcome is kept for the page in startup_error.
ErrorOr<StartDaemonResult> start_daemon(shell::AppHandle&, DaemonState, LifecycleSettings const& = LifecycleSettings::for_this_program());

// What a stop does when one process that is not the daemon holds the control port: refuse with the listener
// check's text, or leave that process alone as nothing of ours to stop (the graceful exit: no stranger may keep
// the program open). Several listeners are refused either way, as the daemon may be one of them.
enum class StrangerOnPort { Refuse, LeaveAlone };

// Asks the runtime to take the shared daemon down: the daemon this process took over, or one that its listener
// shows on the control port, adopted or not. The command is skipped only when nothing of the kind is known,
// listens or answers. The control port's listener is checked before the port is asked anything, so a stranger
// there is never sent a byte. A failure keeps the state as it was and takes the stop request back; monitoring
// resumes after a failed command and where a monitor ran before. Emits "daemon-stopped" on success; a stranger
// left alone is logged instead.
ErrorOr<void> stop_daemon(shell::AppHandle&, DaemonState, LifecycleSettings const& = LifecycleSettings::for_this_program(),
    StrangerOnPort = StrangerOnPort::Refuse);

// Starts the monitor thread unless one runs. A monitor that is ending because a stop was requested counts as
// ended, so a start that races its end always leaves a monitor behind.
void ensure_daemon_monitor(shell::AppHandle&, DaemonState const&, MonitorSettings const& = {});

// The monitor thread's body; returns when it sees the stop request.
void daemon_monitor_loop(shell::AppHandle&, DaemonState, MonitorSettings);

// Takes a stop request back when the program stays open after all: clears it and resumes monitoring.
void withdraw_daemon_cancel(shell::AppHandle&, DaemonState const&, MonitorSettings const& = {});

// Selects again the application that selected.json names, when the daemon on the port reports no selection
// and the application is still installed in that version.
ErrorOr<void> restore_selected_application(shell::AppHandle&, DaemonState const&, std::uint16_t control_port, RuntimeSettings const&);

}
