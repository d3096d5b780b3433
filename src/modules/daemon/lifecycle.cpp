#include "modules/daemon/lifecycle.h"

#include "modules/daemon/control.h"
#include "modules/daemon/identity.h"
#include "modules/daemon/service.h"
#include "modules/distribution/paths.h"
#include "modules/distribution/resource_location.h"
#include "modules/distribution/selection.h"
#include "modules/distribution/sidecar.h"
#include "shared/process.h"
#include "shared/text.h"
#include "shared/thread.h"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>
#include <thread>

namespace kestrin::modules::daemon::service {

namespace {

// Clears `starting` when the start ends, whichever way.
class StartupGuard {
public:
    explicit StartupGuard(DaemonState::Cell<bool> starting)
        : m_starting(std::move(starting))
    {
    }
    ~StartupGuard()
    {
        if (auto starting = m_starting->lock("Daemon starting"))
            **starting = false;
    }
    StartupGuard(StartupGuard const&) = delete;
    StartupGuard& operator=(StartupGuard const&) = delete;

private:
    DaemonState::Cell<bool> m_starting;
};

template<typename T>
void store_cell(DaemonState::Cell<T> const& cell, T value)
{
    if (auto locked = cell->lock())
        **locked = std::move(value);
}

template<typename T>
T read_cell(DaemonState::Cell<T> const& cell, T fallback = {})
{
    auto locked = cell->lock();
    return locked ? **locked : fallback;
}

ErrorOr<void> clear_stop_request(DaemonState const& state)
{
    auto stop_requested = state.stop_requested->lock("Daemon stop request");
    if (!stop_requested)
        return Error::from_message(stop_requested.error().message);
    **stop_requested = false;
    return {};
}

ErrorOr<StartDaemonResult> start_under_lifecycle_lock(shell::AppHandle& app, DaemonState const& state, LifecycleSettings const& settings)
{
    auto lifecycle = state.lifecycle_lock->lock();
    if (!lifecycle)
        return Error::from_message("Daemon lifecycle lock poisoned");
    if (EXITING.load())
        return Error::from_message("Desktop is exiting");
    TRY(clear_stop_request(state));
    auto const port = control_port();

    if (state.is_running()) {
        // A monitor that ended on an earlier stop request must not leave the managed daemon unwatched.
        ensure_daemon_monitor(app, state, settings.monitor);
        return StartDaemonResult { state.current_runtime_mode(), "already managed Daemon", "", true };
    }

    auto activated = activate_runtime(app, state, settings.runtime);
    ensure_daemon_monitor(app, state, settings.monitor);
    TRY(activated);

    // The management command returns only once its work is done: one probe, no polling.
    auto probed = TRY(probe_running_daemon(port, explicit_daemon_external_port()));
    if (!probed)
        return Error::from_message("Runtime activation completed without a ready Daemon");
    auto const pid = probed->pid;
    if (reusable_daemon_pid(port, pid) != pid)
        return Error::from_message(fmt::format("Daemon 管理接口报告的进程与端口 {} 的监听进程不一致，拒绝接管或启动第二个进程", port));

    // A command line that cannot be read counts as empty, which reads as the Python runtime.
    auto const command_line = shared::process::process_command_line(pid).value_or(std::string());
    store_cell(state.daemon_pid, std::optional<std::uint32_t>(pid));
    store_cell(state.running, true);
    store_cell(state.runtime_mode, runtime_mode_from_command_line(command_line));
    push_daemon_log(app, state, fmt::format("[系统] 已复用并接管 Kestrin Daemon 进程 {}", pid));
    ensure_daemon_monitor(app, state, settings.monitor);

    if (auto restored = restore_selected_application(app, state, port, settings.runtime); !restored)
        push_daemon_log(app, state, "[系统] 恢复已选 Application 失败: " + restored.error().message);
    return StartDaemonResult { state.current_runtime_mode(), "reused verified Daemon", fmt::format("pid={}", pid), true };
}

// `asked_runtime` tells whether the management command ran, so a failure can tell a refusal before it from its own.
ErrorOr<void> stop_under_lifecycle_lock(shell::AppHandle& app, DaemonState const& state, LifecycleSettings const& settings, bool& asked_runtime)
{
    auto lifecycle = state.lifecycle_lock->lock();
    if (!lifecycle)
        return Error::from_message("Daemon lifecycle lock poisoned");
    auto const port = control_port();
    // The listener first: a process that is not the daemon is refused before the probe could send it a request.
    auto const listener = TRY(inspect_control_port_listener(port));
    bool daemon_there = state.is_running() || read_cell(state.daemon_pid).has_value() || listener.has_value();
    if (!daemon_there) {
        // A probe that refuses still means something answers on the port that the runtime may own.
        auto probed = probe_running_daemon(port, explicit_daemon_external_port());
        daemon_there = !probed || probed->has_value();
    }
    if (daemon_there) {
        asked_runtime = true;
        TRY(run_runtime_management_command(app, state, kStopShared, settings.runtime));
    }
    store_cell(state.running, false);
    store_cell(state.daemon_pid, std::optional<std::uint32_t> {});
    return {};
}

// Whether the daemon's application slot is empty: state "not_selected", or no current application.
bool lost_its_selection(shared::json::Json const& application)
{
    auto state = application.find("state");
    if (state != application.end() && state->is_string() && state->get<std::string>() == "not_selected")
        return true;
    auto current = application.find("current_app");
    if (current == application.end() || !current->is_string())
        return true;
    auto const name = shared::text::trim(current->get_ref<std::string const&>());
    return name.empty() || name == "unselected";
}

ErrorOr<std::filesystem::path> sidecar_for_selection(shell::AppHandle& app, DaemonState const& state, RuntimeSettings const& settings)
{
    if (dev_source_runtime_enabled()) {
        auto resource_dir = app.resource_dir();
        return distribution::locate_application_distribution(settings.app_root,
            resource_dir ? std::optional<std::filesystem::path>(*resource_dir) : std::nullopt);
    }
    return TRY(prepare_runtime_bundle(app, state, settings)).sidecar_path;
}

}

std::optional<std::uint32_t> probe_alive_daemon()
{
    auto const port = control_port();
    auto probed = probe_running_daemon(port, explicit_daemon_external_port());
    if (!probed || !*probed)
        return std::nullopt;
    return reusable_daemon_pid(port, (*probed)->pid);
}

LifecycleSettings LifecycleSettings::for_this_program()
{
    LifecycleSettings settings;
    settings.runtime = RuntimeSettings::for_this_program();
    return settings;
}

ErrorOr<StartDaemonResult> start_daemon(shell::AppHandle& app, DaemonState state, LifecycleSettings const& settings)
{
    {
        auto starting = state.starting->lock();
        if (!starting)
            return Error::from_message("Daemon 启动状态锁已损坏");
        if (**starting)
            return Error::from_message("Daemon 正在启动中");
        **starting = true;
    }
    // Declared first, so `starting` becomes false last.
    StartupGuard guard(state.starting);
    store_cell(state.startup_error, std::optional<std::string> {});
    auto outcome = start_under_lifecycle_lock(app, state, settings);
    store_cell(state.startup_error, outcome ? std::optional<std::string> {} : std::optional<std::string>(outcome.error().message));
    return outcome;
}

ErrorOr<void> stop_daemon(shell::AppHandle& app, DaemonState state, LifecycleSettings const& settings, StrangerOnPort stranger)
{
    bool const monitored = read_cell(state.monitor_running);
    TRY(request_daemon_cancel(state));
    bool asked_runtime = false;
    auto stopped = stop_under_lifecycle_lock(app, state, settings, asked_runtime);
    if (!stopped && stranger == StrangerOnPort::LeaveAlone && stopped.error().code == kStrangerOnPort) {
        // Nothing of ours holds the port. The stop request stays, so no monitor asks the stranger anything either.
        fmt::print(stderr, "[KestrinDaemonLauncher] the control port is left alone: {}\n", stopped.error().message);
        push_daemon_log(app, state, "[系统] " + stopped.error().message);
        return {};
    }
    if (!stopped) {
        // Let later activations through. After a failed command the daemon may well still run: watch it again. A
        // refusal before the command changed nothing, and a monitor that did not run would only probe a stranger.
        if (asked_runtime || monitored)
            withdraw_daemon_cancel(app, state, settings.monitor);
        else
            static_cast<void>(clear_stop_request(state));
        return stopped;
    }
    app.emit(kStoppedEvent);
    return {};
}

void ensure_daemon_monitor(shell::AppHandle& app, DaemonState const& state, MonitorSettings const& settings)
{
    // The monitor ends under this same lock, so it is either still going on or seen as ended here.
    auto monitor_running = state.monitor_running->lock("Daemon monitor");
    if (!monitor_running || **monitor_running)
        return;
    auto started = shared::thread::start_detached("KestrinDaemonLauncher", "the daemon monitor", [&app, state, settings] {
        daemon_monitor_loop(app, state, settings);
    });
    if (!started) {
        fmt::print(stderr, "[KestrinDaemonLauncher] cannot start the daemon monitor: {}\n", started.error().message);
        return;
    }
    **monitor_running = true;
}

namespace {

// One pass of the monitor after its stop check; false when a stop came up while the probe ran.
bool monitor_pass(shell::AppHandle& app, DaemonState const& state, DaemonProbe const& probe)
{
    auto const alive = probe();
    auto const previous = read_cell(state.daemon_pid);
    if (alive) {
        {
            // A stop that began while the probe ran has the last word on `running`.
            auto stop_requested = state.stop_requested->lock("Daemon stop request");
            if (!stop_requested || **stop_requested)
                return false;
            store_cell(state.daemon_pid, std::optional<std::uint32_t>(*alive));
            store_cell(state.running, true);
        }
        if (previous && *previous != *alive) {
            push_daemon_log_text(app, state, kReconnectedLog);
            app.emit(kReconnectedEvent);
        }
        return true;
    }
    bool was_running = false;
    if (auto running = state.running->lock("Daemon running")) {
        was_running = **running;
        **running = false;
    }
    if (was_running)
        app.emit(kExitedEvent);
    return true;
}

}

void daemon_monitor_loop(shell::AppHandle& app, DaemonState state, MonitorSettings settings)
{
    auto const probe = settings.probe ? settings.probe : DaemonProbe(probe_alive_daemon);
    while (true) {
        {
            auto monitor_running = state.monitor_running->lock("Daemon monitor");
            auto stop_requested = state.stop_requested->lock("Daemon stop request");
            if (!monitor_running || !stop_requested || **stop_requested) {
                if (monitor_running)
                    **monitor_running = false;
                return;
            }
        }
        // A pass that fails (a probe whose outside command could not even be run) is logged and tells nothing:
        // the next pass decides.
        bool go_on = true;
        bool const finished = shared::thread::run_guarded("KestrinDaemonLauncher", "a pass of the daemon monitor",
            [&] { go_on = monitor_pass(app, state, probe); });
        if (finished && !go_on)
            continue;
        std::this_thread::sleep_for(settings.period);
    }
}

void withdraw_daemon_cancel(shell::AppHandle& app, DaemonState const& state, MonitorSettings const& settings)
{
    if (!clear_stop_request(state))
        return;
    ensure_daemon_monitor(app, state, settings);
}

ErrorOr<void> restore_selected_application(shell::AppHandle& app, DaemonState const& state, std::uint16_t control_port, RuntimeSettings const& settings)
{
    auto status = raw_control_request(control_port, "GET", "/daemon/status");
    if (!status || status->status != 200)
        return Error::from_message("Daemon status is unavailable");
    auto const& payload = status->payload;
    if (!payload.is_object() || !payload.contains("application") || !payload["application"].is_object())
        return {};
    if (!lost_its_selection(payload["application"]))
        return {};

    distribution::ApplicationStorePaths const paths(TRY(desktop_data_dir(app)));
    auto const stored = TRY(distribution::read_selected_application(paths));
    if (!stored)
        return {};
    auto const sidecar_path = TRY(sidecar_for_selection(app, state, settings));
    auto sidecar = distribution::DistributionSidecar::create(sidecar_path, distribution::kStoreTimeout, std::make_shared<std::atomic<bool>>(false));
    if (!sidecar)
        return Error::from_message("Application distribution service is unavailable");
    auto installed = sidecar->list(paths.store_root());
    if (!installed)
        return Error::from_message("Installed Application inventory is unavailable");
    auto found = std::find_if(installed->begin(), installed->end(),
        [&](auto const& application) { return application.id == stored->id && application.version == stored->version; });
    if (found == installed->end())
        return {};

    auto selection = distribution::selection::prepare_sdk_application_selection(*found);
    if (!selection)
        return Error::from_message(selection.error().message);
    auto const body = selection->daemon_payload();
    auto const answer = TRY(raw_control_request(control_port, "POST", "/daemon/application/select", &body));
    if (auto confirmed = distribution::selection::confirm_daemon_selection(*selection, answer.status, answer.payload); !confirmed)
        return Error::from_message(confirmed.error().message);
    if (auto published = distribution::selection::publish_application_selection(paths, *selection); !published)
        return Error::from_message(published.error().message);
    return {};
}

}
