// The tool hub's page commands: the user's stdio and remote tool servers, and the catalogue.

#include "lib/commands/commands.h"
#include "lib/commands/hub_settings.h"

#include "modules/local_mcp/catalog/view.h"
#include "modules/local_mcp/commands/hub_commands.h"
#include "modules/local_mcp/commands/stdio_commands.h"
#include "modules/local_mcp/store/state.h"

namespace kestrin::lib::commands {

namespace {

namespace local_mcp = modules::local_mcp;
using local_mcp::store::ConnectionPreset;
using local_mcp::store::LocalMcpState;
using shell::AppHandle;
using shell::task;
using StatePointer = std::shared_ptr<LocalMcpState>;
namespace args = shell::args;
namespace inputs = shell::inputs;
namespace readers = shell::readers;

// "preset": one of the ConnectionPreset names, absent or null for none.
auto optional_preset(std::string key)
{
    std::vector<std::pair<std::string, ConnectionPreset>> values;
    for (auto preset : { ConnectionPreset::Obsidian, ConnectionPreset::Netease, ConnectionPreset::Filesystem, ConnectionPreset::Fetch,
             ConnectionPreset::Memory, ConnectionPreset::Time, ConnectionPreset::Github })
        values.emplace_back(std::string(local_mcp::store::to_string(preset)), preset);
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
    namespace hub = local_mcp::commands;

    table.add(task("local_mcp_list", inputs::app(), inputs::state<LocalMcpState>("LocalMcpState"),
        [](AppHandle& app, StatePointer state) { return hub::list_connections(app, std::move(state)); }));
    // Only the value true makes an endpoint private.
    table.add(task_with_hub_settings(
        "local_mcp_probe",
        [](local_mcp::remote::Settings settings) {
            return [settings = std::move(settings)](std::string endpoint, std::optional<std::string> token, std::optional<bool> is_private) {
                return local_mcp::catalog::probe_endpoint(std::move(endpoint), std::move(token), is_private.value_or(false), settings);
            };
        },
        args::text("endpoint"), args::optional_text("token"), args::optional_boolean("privateEndpoint")));
    table.add(task("local_mcp_add", inputs::app(), inputs::state<LocalMcpState>("LocalMcpState"), args::text("name"), args::text("endpoint"),
        args::optional_text("token"), args::optional_boolean("privateEndpoint"), optional_preset("preset"),
        [](AppHandle& app, StatePointer state, std::string name, std::string endpoint, std::optional<std::string> token,
            std::optional<bool> is_private, std::optional<ConnectionPreset> preset) {
            return hub::add_connection(app, std::move(state), std::move(name), std::move(endpoint), std::move(token), is_private.value_or(false),
                preset);
        }));
    table.add(task("local_mcp_set_enabled", inputs::app(), inputs::state<LocalMcpState>("LocalMcpState"), args::uuid("id"),
        args::boolean("enabled"), [](AppHandle& app, StatePointer state, std::string id, bool enabled) {
            return hub::set_connection_enabled(app, std::move(state), std::move(id), enabled);
        }));
    table.add(task("local_mcp_set_disabled_tools", inputs::app(), inputs::state<LocalMcpState>("LocalMcpState"), args::uuid("id"),
        args::optional_texts("disabledTools"),
        [](AppHandle& app, StatePointer state, std::string id, std::optional<std::vector<std::string>> disabled_tools) {
            return hub::set_disabled_tools(app, std::move(state), std::move(id), std::move(disabled_tools));
        }));
    table.add(task("local_mcp_remove", inputs::app(), inputs::state<LocalMcpState>("LocalMcpState"), args::uuid("id"),
        [](AppHandle& app, StatePointer state, std::string id) { return hub::remove_connection(app, std::move(state), std::move(id)); }));
    table.add(task("local_mcp_refresh_catalog", inputs::app(), inputs::state<LocalMcpState>("LocalMcpState"), args::optional_uuid("connectionId"),
        [](AppHandle& app, StatePointer state, std::optional<std::string> connection_id) {
            return hub::refresh_catalog_view(app, std::move(state), std::move(connection_id));
        }));
    table.add(task("local_mcp_routing_status", inputs::app(), inputs::state<LocalMcpState>("LocalMcpState"),
        [](AppHandle& app, StatePointer state) { return hub::routing_status(app, std::move(state)); }));
    table.add(task("local_mcp_cloud_status", inputs::app(), inputs::state<LocalMcpState>("LocalMcpState"),
        [](AppHandle& app, StatePointer state) { return hub::cloud_status(app, std::move(state)); }));
}

}

void register_local_mcp_commands(shell::CommandTable& table)
{
    register_stdio_commands(table);
    register_hub_commands(table);
}

}
