// The gateway chat's page commands.

#include "lib/commands/commands.h"

#include "modules/openclaw/connection.h"
#include "modules/openclaw/identity.h"

namespace kestrin::lib::commands {

namespace openclaw = modules::openclaw;
using openclaw::OpenClawChatState;

void register_openclaw_commands(shell::CommandTable& table)
{
    using namespace shell;

    table.add(in_place("openclaw_chat_prepare_device_identity", inputs::app(), args::boolean("forceRecreate"),
        [](AppHandle& app, bool force_recreate) {
            return openclaw::prepare_device_identity(app, openclaw::GatewayHost::process(), force_recreate);
        }));
    table.add(in_place("openclaw_chat_get_device_identity_status",
        [] { return openclaw::device_identity_status(openclaw::GatewayHost::process()); }));
}

}
