#include "modules/local_mcp/stdio_commands.h"

#include "modules/local_mcp/state.h"
#include "modules/local_mcp/stdio/probe.h"

namespace kestrin::modules::local_mcp::commands {

// FIXME: placeholders until the stdio commands are written.
ErrorOr<std::string> validate_stdio_add_inputs(std::string_view name, bool, std::optional<ConnectionPreset>) { return std::string(name); }

Connection build_stdio_connection(std::string name, stdio::StdioLaunchSpec const&, std::vector<shared::json::Json> tools,
    std::optional<ConnectionPreset>)
{
    Connection connection;
    connection.name = std::move(name);
    connection.tools = std::move(tools);
    return connection;
}

std::string display_command_line(std::string_view command, std::vector<std::string> const&) { return std::string(command); }

shared::async::Task<ErrorOr<shared::json::OrderedJson>> probe_stdio(std::shared_ptr<LocalMcpState>, std::string,
    std::optional<std::vector<std::string>>, std::optional<stdio::Environment>, bool)
{
    co_return Error::from_message("stdio_consent_required");
}

shared::async::Task<ErrorOr<shared::json::OrderedJson>> add_stdio(shell::AppHandle&, std::shared_ptr<LocalMcpState>, std::string,
    std::string, std::optional<std::vector<std::string>>, std::optional<stdio::Environment>, bool, std::optional<std::string>,
    std::optional<ConnectionPreset>)
{
    co_return Error::from_message("stdio_consent_required");
}

shared::async::Task<ErrorOr<shared::json::OrderedJson>> stdio_runtime_status() { co_return stdio::probe_runtime_status(); }

}
