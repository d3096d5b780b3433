// The daemon commands: the page's view of the shared runtime daemon.

#include "lib/commands/commands.h"

#include "modules/daemon/service.h"

namespace kestrin::lib::commands {

void register_daemon_commands(shell::CommandTable& table)
{
    using modules::daemon::DaemonState;
    namespace service = modules::daemon::service;
    auto const state = shell::inputs::state<DaemonState>("DaemonState");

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
