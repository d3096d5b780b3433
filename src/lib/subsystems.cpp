#include "lib/subsystems.h"

#include "modules/application_publisher/state.h"
#include "modules/daemon/lifecycle.h"
#include "modules/openclaw/events.h"
#include "modules/openclaw/lifecycle.h"
#include "platform/dialogs/gtk_dialogs.h"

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
    subsystems.daemon.stop = [](shell::AppHandle& app, modules::daemon::DaemonState state) { return daemon::stop_daemon(app, std::move(state)); };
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
    // FIXME: the tool hub and firmware callbacks are filled in here as those subsystems land.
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
