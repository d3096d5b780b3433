#include "modules/local_mcp/calls/invoke.h"

#include "modules/local_mcp/calls/builtin_executor.h"
#include "modules/local_mcp/calls/execute_paths.h"
#include "modules/local_mcp/catalog/view.h"
#include "modules/local_mcp/remote/upstream.h"
#include "modules/local_mcp/store/credentials.h"
#include "modules/local_mcp/store/state.h"

namespace kestrin::modules::local_mcp::calls {

using catalog::extract_upstream_error_code;
using store::Connection;
using store::LocalMcpState;
using store::Provider;
using store::connection_endpoint;

namespace {

using shared::json::Json;

constexpr std::string_view kHttpLabel = "http";

InvokeOutcome http_failure(std::string tool, std::string code, std::string reason)
{
    return InvokeOutcome::err(std::string(kHttpLabel), std::move(tool), std::move(code), std::nullopt, std::move(reason));
}

}

InvokeOutcome upstream_result_outcome(std::string provider, std::string tool, Json result)
{
    auto const is_error = result.is_object() ? result.find("isError") : result.end();
    if (is_error == result.end() || !is_error->is_boolean() || !is_error->get<bool>())
        return InvokeOutcome::ok(std::move(provider), std::move(tool), std::move(result));
    InvokeOutcome outcome;
    outcome.provider = std::move(provider);
    outcome.tool = std::move(tool);
    outcome.error_code = extract_upstream_error_code(result);
    outcome.reason = "upstream returned isError=true";
    outcome.result = std::move(result);
    return outcome;
}

shared::async::Task<InvokeOutcome> execute_http_tool(std::shared_ptr<Connection const> connection, std::string tool_name, Json arguments,
    std::shared_ptr<LocalMcpState> state)
{
    if (!state)
        co_return http_failure(std::move(tool_name), "desktop_mcp_unavailable", "upstream endpoint credentials unavailable");

    // The keychain may be a D-Bus round trip away; a connection without a stored secret never touches it, and
    // a hand-off to the blocking pool costs more than the call itself.
    auto resolve = [keychain = state->keychain_handle(), connection] { return connection_endpoint(keychain, *connection); };
    auto endpoint = connection->has_token ? co_await shared::async::spawn_blocking(std::move(resolve)) : resolve();
    if (!endpoint)
        co_return http_failure(std::move(tool_name), "desktop_mcp_unavailable", "upstream endpoint credentials unavailable");

    auto session = co_await remote::initialize(std::move(endpoint->url), std::move(endpoint->token), state->upstream_settings());
    if (!session)
        co_return http_failure(std::move(tool_name), "desktop_mcp_unavailable", "upstream connection failed");
    auto called = co_await remote::call_tool(*session, tool_name, std::move(arguments));
    co_await remote::close_session(*session);
    if (!called)
        co_return http_failure(std::move(tool_name), "desktop_mcp_outcome_unknown", "upstream call failed or timed out");
    co_return upstream_result_outcome(std::string(kHttpLabel), std::move(tool_name), std::move(*called));
}

shared::async::Task<InvokeOutcome> execute_tool(std::shared_ptr<Connection const> connection, std::string tool_name, Json arguments,
    shell::AppHandle* app, std::shared_ptr<LocalMcpState> state)
{
    bool const user_server = connection->provider == Provider::Http || connection->provider == Provider::Stdio;
    if (user_server) {
        // A server the user added takes an object, null standing for none. Anything else is refused before any
        // traffic: the remote client cannot send it, and a stdio server would run the tool on other arguments.
        if (!arguments.is_object() && !arguments.is_null()) {
            co_return InvokeOutcome::err(std::string(to_string(connection->provider)), std::move(tool_name), "invalid_arguments",
                std::nullopt, "tool arguments must be a JSON object");
        }
        if (arguments.is_null())
            arguments = Json::object();
    }
    switch (connection->provider) {
    case Provider::Http:
        co_return co_await execute_http_tool(std::move(connection), std::move(tool_name), std::move(arguments), std::move(state));
    case Provider::Stdio:
        co_return co_await execute_stdio_tool(std::move(connection), std::move(tool_name), std::move(arguments), app, std::move(state));
    case Provider::FeishuCli:
    case Provider::NeteaseManaged:
    case Provider::CodexManaged:
        break;
    }
    co_return co_await execute_builtin_tool(std::move(connection), std::move(tool_name), std::move(arguments), app, std::move(state));
}

}
