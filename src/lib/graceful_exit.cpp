#include "lib/graceful_exit.h"

#include "config/application_config.h"
#include "lib/desktop_clients.h"
#include "lib/subsystems.h"
#include "modules/daemon/service.h"

#include <cstdio>
#include <fmt/format.h>
#include <string>

namespace kestrin::lib {

using modules::daemon::DaemonState;

static bool flash_running(shell::AppHandle& app)
{
    auto const& firmware = subsystems_of(app).firmware;
    return firmware.is_flashing && firmware.is_flashing(app);
}

void handle_run_event(shell::AppHandle& app, shell::RunEvent& event)
{
    using Kind = shell::RunEvent::Kind;
    bool const closes_main = event.kind == Kind::CloseRequested && event.window_label == config::kMainWindowLabel;
    if (!closes_main && event.kind != Kind::ExitRequested)
        return;
    if (flash_running(app)) {
        event.prevent();
        app.emit(kFirmwareExitBlockedEvent);
        return;
    }
    if (event.kind == Kind::ExitRequested && EXIT_READY.load())
        return;
    event.prevent();
    begin_graceful_exit(app);
}

void begin_graceful_exit(shell::AppHandle& app)
{
    shared::async::run_blocking([&app] { graceful_exit_task(app); });
}

shared::async::Task<void> disconnect_gateway_on_exit(shell::AppHandle& app)
{
    auto const& gateway = subsystems_of(app).gateway;
    if (gateway.disconnect)
        co_await gateway.disconnect(app);
    if (gateway.emit_debug)
        gateway.emit_debug(app, "info", "gateway", "Disconnected desktop Gateway session on app exit.");
}

// Steps that can fail. The registry and the lease mutex are released in reverse order on every way out.
static ErrorOr<void> stop_shared_services(shell::AppHandle& app, DaemonState const& daemon, Subsystems::Daemon const& service)
{
    if (service.request_cancel)
        TRY(service.request_cancel(daemon));
    {
        // Lets a daemon start or stop that runs elsewhere finish first.
        auto barrier = TRY(daemon.lifecycle_lock->lock("Daemon lifecycle"));
    }
    auto clients = TRY(app.state<DesktopClients>());
    auto registry = TRY(clients->lock_registry());
    auto lease = TRY(clients->lock_lease());
    bool const other_program_alive = TRY(clients->scan_leases(*lease));
    if (!other_program_alive && service.stop)
        TRY(service.stop(app, daemon));
    TRY(clients->release_lease(*lease));
    return {};
}

static void report_exit_failure(shell::AppHandle& app, DaemonState const& daemon, Subsystems const& subsystems, std::string const& failure)
{
    fmt::print(stderr, "[KestrinDaemonLauncher] shutdown failed: {}\n", failure);
    std::fflush(stderr);
    modules::daemon::service::push_daemon_log(app, daemon, "[系统] Daemon 停止失败: " + failure);
    // The program stays open, so the daemon must not stay told to stop: its monitor would stay dead and
    // activations refused.
    if (subsystems.daemon.withdraw_cancel)
        subsystems.daemon.withdraw_cancel(app, daemon);
    EXITING.store(false);
    if (auto show = subsystems.dialogs.show_information) {
        shared::async::run_blocking([&app, show = std::move(show)] {
            show(app, std::string(kExitFailureTitle), std::string(kExitFailureText));
        });
    }
}

static void run_exit_sequence(shell::AppHandle& app)
{
    auto const& subsystems = subsystems_of(app);
    if (subsystems.tool_hub.stop_servers)
        subsystems.tool_hub.stop_servers(app);
    shared::async::spawn_detached(app.runtime().executor(), disconnect_gateway_on_exit(app), "gateway disconnect on exit");
    if (subsystems.publisher.cancel_and_wait)
        subsystems.publisher.cancel_and_wait(app, kPublishCancelLimit);

    auto daemon = app.state<DaemonState>();
    if (!daemon) {
        // Start-up registers the state; without it there is no log to write to.
        fmt::print(stderr, "[KestrinDaemonLauncher] shutdown failed: {}\n", daemon.error().message);
        EXITING.store(false);
        return;
    }
    auto stopped = stop_shared_services(app, **daemon, subsystems.daemon);
    if (!stopped) {
        report_exit_failure(app, **daemon, subsystems, stopped.error().message);
        return;
    }
    EXIT_READY.store(true);
}

void graceful_exit_task(shell::AppHandle& app)
{
    if (!EXITING.exchange(true))
        run_exit_sequence(app);
    if (EXIT_READY.load())
        app.request_exit(0);
}

}
