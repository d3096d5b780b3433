#include "modules/local_mcp/invoke.h"

#include "modules/local_mcp/state.h"

namespace kestrin::modules::local_mcp::commands {

shared::async::Task<InvokeOutcome> execute_tool(std::shared_ptr<Connection const> connection, std::string tool_name,
    shared::json::Json, shell::AppHandle*, std::shared_ptr<LocalMcpState>)
{
    // FIXME: run the tool by the connection's provider (remote and stdio servers, built-in providers).
    co_return InvokeOutcome::err(std::string(to_string(connection->provider)), std::move(tool_name),
        "desktop_mcp_unavailable", std::nullopt, "desktop state unavailable");
}

}
