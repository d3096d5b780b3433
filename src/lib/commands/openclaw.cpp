// The gateway chat's page commands.

#include "lib/commands/commands.h"

#include "modules/openclaw/connection.h"
#include "modules/openclaw/identity.h"
#include "modules/openclaw/lifecycle.h"
#include "modules/openclaw/sessions.h"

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

    table.add(task("openclaw_chat_connect", inputs::app(), inputs::state<OpenClawChatState>("OpenClawChatState"),
        [](AppHandle& app, std::shared_ptr<OpenClawChatState> state) { return openclaw::connect_command(app, std::move(state)); }));
    table.add(task("openclaw_chat_disconnect", inputs::app(), inputs::state<OpenClawChatState>("OpenClawChatState"),
        [](AppHandle& app, std::shared_ptr<OpenClawChatState> state) { return openclaw::disconnect_command(app, std::move(state)); }));

    table.add(in_place("openclaw_chat_get_active_session", [] { return openclaw::get_active_session(openclaw::GatewayHost::process()); }));
    table.add(in_place("openclaw_chat_set_active_session", args::text("agentId"), args::text("sessionKey"),
        [](std::string agent_id, std::string session_key) {
            return openclaw::set_active_session(openclaw::GatewayHost::process(), agent_id, session_key);
        }));
    table.add(task("openclaw_chat_list_sessions", inputs::app(), inputs::state<OpenClawChatState>("OpenClawChatState"),
        [](AppHandle& app, std::shared_ptr<OpenClawChatState> state) { return openclaw::list_sessions(app, std::move(state)); }));
}

}
