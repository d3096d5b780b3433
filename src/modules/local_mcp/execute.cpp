#include "modules/local_mcp/invoke.h"

#include "modules/local_mcp/builtin_executor.h"
#include "modules/local_mcp/state.h"

namespace kestrin::modules::local_mcp::commands {

shared::async::Task<InvokeOutcome> execute_tool(std::shared_ptr<Connection const> connection, std::string tool_name,
    shared::json::Json arguments, shell::AppHandle* app, std::shared_ptr<LocalMcpState> state)
{
    if (is_builtin_provider(connection->provider))
        co_return co_await execute_builtin_tool(std::move(connection), std::move(tool_name), std::move(arguments), app, std::move(state));
    // FIXME: run the tools of remote and stdio servers.
    co_return InvokeOutcome::err(std::string(to_string(connection->provider)), std::move(tool_name),
        "desktop_mcp_unavailable", std::nullopt, "desktop state unavailable");
}

}
