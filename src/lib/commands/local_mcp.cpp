// The tool hub's page commands: the user's stdio and remote tool servers, and the catalogue.

#include "lib/commands/commands.h"

#include "modules/local_mcp/hub_commands.h"
#include "modules/local_mcp/state.h"
#include "modules/local_mcp/stdio_commands.h"

namespace kestrin::lib::commands {

namespace {

namespace local_mcp = modules::local_mcp;
using local_mcp::ConnectionPreset;
using local_mcp::LocalMcpState;
using shell::AppHandle;
using shell::task;
namespace args = shell::args;
namespace inputs = shell::inputs;
namespace readers = shell::readers;

// An optional preset, by its stored name.
auto optional_preset(std::string key)
{
    std::vector<std::pair<std::string, ConnectionPreset>> values;
    for (auto preset : { ConnectionPreset::Obsidian, ConnectionPreset::Netease, ConnectionPreset::Filesystem, ConnectionPreset::Fetch,
             ConnectionPreset::Memory, ConnectionPreset::Time, ConnectionPreset::Github })
        values.emplace_back(std::string(local_mcp::to_string(preset)), preset);
    return args::named(std::move(key), readers::optional(readers::enumeration("ConnectionPreset", std::move(values))));
}

void register_stdio_commands(shell::CommandTable& table)
{
    table.add(task("local_mcp_probe_stdio", args::text("command"), args::optional_texts("args"), args::optional_env("env"),
        args::boolean("consentConfirmed"),
        [](std::string command, std::optional<std::vector<std::string>> arguments, std::optional<std::map<std::string, std::string>> env,
            bool consent) {
            return local_mcp::commands::probe_stdio(local_mcp::stdio::SupervisorConfig {}.probe_budget, std::move(command), std::move(arguments),
                std::move(env), consent);
        }));
    table.add(task("local_mcp_add_stdio", inputs::app(), inputs::state<LocalMcpState>("LocalMcpState"), args::text("name"),
        args::text("command"), args::optional_texts("args"), args::optional_env("env"), args::boolean("consentConfirmed"),
        args::optional_text("approvedCommandHash"), optional_preset("preset"),
        [](AppHandle& app, std::shared_ptr<LocalMcpState> state, std::string name, std::string command,
            std::optional<std::vector<std::string>> arguments, std::optional<std::map<std::string, std::string>> env, bool consent,
            std::optional<std::string> approved_command_hash, std::optional<ConnectionPreset> preset) {
            return local_mcp::commands::add_stdio(app, std::move(state), std::move(name), std::move(command), std::move(arguments),
                std::move(env), consent, std::move(approved_command_hash), preset);
        }));
    table.add(task("local_mcp_stdio_runtime_status", [] { return local_mcp::commands::stdio_runtime_status(); }));
}

void register_hub_commands(shell::CommandTable& table)
{
    (void)table;
}

}

void register_local_mcp_commands(shell::CommandTable& table)
{
    register_stdio_commands(table);
    register_hub_commands(table);
}

}
