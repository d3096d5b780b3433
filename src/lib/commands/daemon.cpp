// The daemon commands: the page's view of the shared runtime daemon.

#include "lib/commands/commands.h"

#include "modules/daemon/runtime.h"
#include "modules/daemon/service.h"
#include "shared/async.h"

namespace kestrin::lib::commands {

void register_daemon_commands(shell::CommandTable& table)
{
    using modules::daemon::DaemonState;
    namespace service = modules::daemon::service;
    auto const state = shell::inputs::state<DaemonState>("DaemonState");

    table.add(shell::task("activate_daemon_runtime", shell::inputs::app(), [](shell::AppHandle& app) -> shared::async::Task<ErrorOr<void>> {
        auto state = app.state<DaemonState>();
        if (!state)
            co_return std::unexpected(state.error());
        auto activation = [&app, state = **state] { return service::activate_runtime(app, state); };
        co_return co_await shared::async::spawn_blocking(std::move(activation));
    }));
    table.add(shell::in_place("is_daemon_running", state, [](std::shared_ptr<DaemonState> state) { return state->is_running(); }));
    table.add(shell::in_place("get_daemon_startup_status", state,
        [](std::shared_ptr<DaemonState> state) { return service::startup_status(*state); }));
    table.add(shell::in_place("get_daemon_runtime_mode", state,
        [](std::shared_ptr<DaemonState> state) { return state->current_runtime_mode(); }));
    table.add(shell::in_place("get_recent_daemon_logs", state, [](std::shared_ptr<DaemonState> state) {
        auto logs = service::recent_logs(*state);
        return std::vector<modules::daemon::DaemonLogEvent>(logs.begin(), logs.end());
    }));
}

}
