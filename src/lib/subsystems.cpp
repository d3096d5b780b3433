#include "lib/subsystems.h"

#include "modules/application_publisher/state.h"
#include "modules/daemon/lifecycle.h"
#include "modules/local_mcp/lan/bridge.h"
#include "modules/local_mcp/stdio/process.h"
#include "modules/local_mcp/store/state.h"
#include "modules/maintenance/firmware_commands.h"
#include "modules/openclaw/events.h"
#include "modules/openclaw/lifecycle.h"
#include "platform/dialogs/gtk_dialogs.h"

#include <boost/asio/use_future.hpp>

namespace kestrin::lib {

static void show_information(shell::AppHandle& app, std::string const& title, std::string const& text)
{
    platform::dialogs::GtkDialogs dialogs([&app](std::function<void()> job) { app.run_on_main(std::move(job)); });
    // Nobody waits for the answer; a box that cannot be shown leaves the other reports standing.
    static_cast<void>(dialogs.show_message({ title, text, platform::dialogs::MessageKind::Info }));
}

Subsystems default_subsystems()
{
    Subsystems subsystems;
    subsystems.dialogs.show_information = show_information;
    namespace daemon = modules::daemon::service;
    subsystems.daemon.is_running = [](modules::daemon::DaemonState const& state) { return state.is_running(); };
    subsystems.daemon.start = [](shell::AppHandle& app, modules::daemon::DaemonState state) -> ErrorOr<void> {
        TRY(daemon::start_daemon(app, std::move(state)));
        return {};
    };
    subsystems.daemon.request_cancel = [](modules::daemon::DaemonState const& state) { return daemon::request_daemon_cancel(state); };
    subsystems.daemon.stop = [](shell::AppHandle& app, modules::daemon::DaemonState state) {
        return daemon::stop_daemon(app, std::move(state), daemon::LifecycleSettings::for_this_program(), daemon::StrangerOnPort::LeaveAlone);
    };
    subsystems.daemon.withdraw_cancel = [](shell::AppHandle& app, modules::daemon::DaemonState state) {
        daemon::withdraw_daemon_cancel(app, state);
    };
    subsystems.gateway.disconnect = [](shell::AppHandle& app) -> shared::async::Task<void> {
        if (auto state = app.try_state<modules::openclaw::OpenClawChatState>())
            co_await modules::openclaw::disconnect_gateway(std::move(state));
    };
    subsystems.gateway.emit_debug = [](shell::AppHandle& app, std::string const& level, std::string const& scope, std::string const& message) {
        modules::openclaw::emit_debug(app, level, scope, message);
    };
    subsystems.publisher.cancel_and_wait = [](shell::AppHandle& app, std::chrono::milliseconds limit) {
        if (auto publisher = app.try_state<modules::application_publisher::ApplicationPublisherState>())
            static_cast<void>(publisher->cancel_and_wait(limit));
    };
    subsystems.tool_hub.stop_servers = [](shell::AppHandle& app) {
        // A Codex task would otherwise run on for up to its whole limit after the program has gone.
        if (auto state = app.try_state<modules::local_mcp::store::LocalMcpState>()) {
            auto cleared = shared::async::asio::co_spawn(shared::async::serialised(app.runtime().executor()), state->providers().codex_clear_task_slot(*state),
                shared::async::asio::use_future);
            cleared.wait_for(std::chrono::seconds(10));
            state->supervisor.shutdown_all_sync();
        }
        // Then every stdio server still registered (probes and unregistered starts too) dies with its helpers.
        modules::local_mcp::stdio::process::LIVE_CHILDREN().drain();
    };
    subsystems.firmware.is_flashing = [](shell::AppHandle& app) {
        auto firmware = app.try_state<modules::maintenance::firmware_commands::FirmwareState>();
        return firmware && firmware->is_flashing();
    };
    // The listener subscribes to the hub's changes when start-up calls it, before its task is spawned.
    subsystems.tool_hub.listener = modules::local_mcp::lan::desktop_mcp_listener;
    return subsystems;
}

Subsystems const& subsystems_of(shell::AppHandle& app)
{
    static Subsystems const none;
    if (auto registered = app.try_state<Subsystems>())
        return *registered;
    return none;
}

}
