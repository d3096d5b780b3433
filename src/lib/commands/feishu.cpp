// The Feishu provider's page commands.

#include "lib/commands/commands.h"

#include "modules/local_mcp/commands/feishu_commands.h"
#include "modules/local_mcp/store/state.h"

namespace kestrin::lib::commands {

namespace {

namespace local_mcp = modules::local_mcp;
namespace feishu = modules::local_mcp::feishu;
using local_mcp::store::LocalMcpState;

// A capability name, or the one-member object form ({"mail": null}).
struct CapabilityReader {
    using Value = feishu::Capability;
    ErrorOr<Value> read(shell::Json const& value) const { return feishu::capability_from_json(value); }
    std::string describe() const { return "Capability"; }
};

}

void register_feishu_commands(shell::CommandTable& table)
{
    using shell::AppHandle;
    using shell::task;
    namespace args = shell::args;
    namespace inputs = shell::inputs;

    table.add(task("local_mcp_connect_feishu", inputs::app(), inputs::state<LocalMcpState>("LocalMcpState"), args::text("name"),
        [](AppHandle& app, std::shared_ptr<LocalMcpState> state, std::string name) {
            return local_mcp::commands::connect_feishu(app, std::move(state), std::move(name));
        }));
    table.add(task("local_mcp_feishu_status", [] { return local_mcp::commands::feishu_status(); }));
    table.add(task("local_mcp_set_feishu_capability", inputs::app(), inputs::state<LocalMcpState>("LocalMcpState"), args::uuid("id"),
        args::named("capability", CapabilityReader {}), args::boolean("enabled"),
        [](AppHandle& app, std::shared_ptr<LocalMcpState> state, std::string id, feishu::Capability capability, bool enabled) {
            return local_mcp::commands::set_feishu_capability(app, std::move(state), std::move(id), capability, enabled);
        }));
    table.add(task("local_mcp_pending_feishu_message", inputs::state<LocalMcpState>("LocalMcpState"),
        [](std::shared_ptr<LocalMcpState> state) { return local_mcp::commands::pending_feishu_message(std::move(state)); }));
    table.add(task("local_mcp_review_feishu_message", inputs::app(), inputs::state<LocalMcpState>("LocalMcpState"), args::uuid("id"),
        args::boolean("approve"), [](AppHandle& app, std::shared_ptr<LocalMcpState> state, std::string id, bool approve) {
            return local_mcp::commands::review_feishu_message(app, std::move(state), std::move(id), approve);
        }));
}

}
