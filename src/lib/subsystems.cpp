#include "lib/subsystems.h"

namespace kestrin::lib {

Subsystems default_subsystems()
{
    // FIXME: the daemon, tool hub, gateway chat, publisher, firmware and dialog callbacks are filled in here as
    // those subsystems land.
    return {};
}

Subsystems const& subsystems_of(shell::AppHandle& app)
{
    static Subsystems const none;
    if (auto registered = app.try_state<Subsystems>())
        return *registered;
    return none;
}

}
