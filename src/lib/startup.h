#pragma once
// Program start-up: fixes PATH, builds the application context on a thread with a large stack, builds the
// application through the back end's factory, registers the managed states, the global shortcut, the command
// dispatcher, the setup hook and the run-event handler, and runs the event loop. The setup hook takes this
// process's desktop-clients lease and starts the background services.

#include "lib/generated_context.h"
#include "lib/subsystems.h"
#include "modules/daemon/daemon_state.h"
#include "shared/env.h"
#include "shared/error.h"
#include "shell/application.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace kestrin::lib {

// Builds the application (a window-system back end, or a fake) from the finished context.
using ApplicationFactory = std::function<ErrorOr<std::unique_ptr<shell::Application>>(ApplicationContext)>;

inline constexpr std::string_view kPackageName = "Lumivox Desktop";
inline constexpr std::string_view kRendererReadyEvent = "kestrin-renderer-ready";
inline constexpr std::string_view kDaemonExitedEvent = "daemon-exited";
inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;

// From here until the application exists a termination signal ends the program at once with status 0 (nothing
// is held yet); the window-system back end then takes both signals over as exit requests. Called first thing in
// `main` (and again by `run`), so that every thread started later inherits the same disposition.
void take_termination_signals();

// Never returns: the process ends with the event loop's exit code, or with 101 when the context or the
// application cannot be built (or setup fails).
[[noreturn]] void run(ApplicationFactory, Subsystems = default_subsystems());

// The setup hook: takes the lease below the runtime instance root, registers DesktopClients, shows the main
// window on the page's ready event, and starts the daemon auto-start (unless switched off), the tool hub's
// listener and the smoke-exit timer (when asked for). The first failure is the hook's error.
ErrorOr<void> setup(shell::AppHandle&, shared::env::Environment const& = shared::env::process_environment());

// Shows and focuses window "main" when it exists; failures are ignored.
void show_main_window(shell::AppHandle&);

// Sleeps `delay_ms`, then asks for the exit with code 0.
void smoke_exit_thread(shell::AppHandle&, std::uint64_t delay_ms);

// Starts the daemon unless it runs already. A failure goes to standard error and the daemon log, and
// "daemon-exited" is emitted.
void autostart_daemon_task(shell::AppHandle&, modules::daemon::DaemonState);

// KESTRIN_DAEMON_DISABLE_AUTO_START is on.
bool autostart_disabled(shared::env::Environment const&);

// KESTRIN_DESKTOP_DAEMON_SMOKE_EXIT_AFTER_MS as an unsigned 64-bit decimal (trimmed, one optional "+");
// nothing when it is unset or does not parse.
std::optional<std::uint64_t> smoke_exit_delay(shared::env::Environment const&);

}
