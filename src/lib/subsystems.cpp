#include "lib/subsystems.h"

#include "modules/openclaw/events.h"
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
    subsystems.gateway.emit_debug = [](shell::AppHandle& app, std::string const& level, std::string const& scope, std::string const& message) {
        modules::openclaw::emit_debug(app, level, scope, message);
    };
    // FIXME: the daemon, tool hub, gateway chat, publisher and firmware callbacks are filled in here as those
    // subsystems land.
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
