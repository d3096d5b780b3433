#pragma once
// The engine behind "tools/call": resolves the requested name (an alias of the catalogue, or one of the two
// meta tools of the routed catalogue), has the tool executed by its provider, writes one audit line and returns
// the MCP tool result. A failed call is an ordinary result with "isError" true, never an error value.

#include "modules/local_mcp/store/connection.h"
#include "shared/async.h"
#include "shared/json.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::local_mcp::store {
class LocalMcpState;
}

namespace kestrin::modules::local_mcp::calls {

// The outcome of one tool call, whichever path produced it.
struct InvokeOutcome {
    shared::json::Json result; // the MCP tool result
    std::string tool;          // the provider's own tool name, "search_tools"/"invoke_tool", or empty
    std::string provider;      // a connection's provider label, "metaGateway" or "unknown"
    bool success { false };
    std::optional<std::string> error_code;
    std::optional<std::string> reason; // for the audit log only
    std::optional<std::string> audit_alias;
    std::optional<shared::json::Json> audit_arguments;

    static InvokeOutcome ok(std::string provider, std::string tool, shared::json::Json result);
    // The reason is `reason`, else `detail` as given. The result carries the code and the trimmed detail when
    // that is not empty; never the reason.
    static InvokeOutcome err(std::string provider, std::string tool, std::string code,
        std::optional<std::string> detail = std::nullopt, std::optional<std::string> reason = std::nullopt);
    static InvokeOutcome with_audit_target(InvokeOutcome, std::string alias, shared::json::Json arguments);
};

// {"content": [{"type": "text", "text": <compact payload>}]}.
shared::json::Json text_result(shared::json::Json const& payload);

// Runs one resolved tool: the connection that offers it, the tool's own name there, the call's arguments. The
// application handle may be absent. Never fails: every failure is inside the outcome.
using ToolExecutor = std::function<shared::async::Task<InvokeOutcome>(std::shared_ptr<store::Connection const>,
    std::string tool_name, shared::json::Json arguments, shell::AppHandle* app, std::shared_ptr<store::LocalMcpState>)>;

// The program's executor, by provider. For the servers the user added, arguments that are neither an object nor
// null are refused with "invalid_arguments" before any traffic. A remote server gets a fresh MCP session per call
// (its DELETE sent whatever the call gave). A stdio server runs the call on its connection's warm session, started
// when needed, within the supervisor's call budget. A server's result is passed on unchanged, "isError" true making
// the outcome a failure. The built-in providers' calls go to execute_builtin_tool. A call whose caller cancels it
// stops where it stands: nothing more is sent to the server, and a stdio server left in the middle of the call is
// ended.
shared::async::Task<InvokeOutcome> execute_tool(std::shared_ptr<store::Connection const>, std::string tool_name,
    shared::json::Json arguments, shell::AppHandle* app, std::shared_ptr<store::LocalMcpState>);

// One "tools/call" with its `params` over a snapshot of the connection list. Waits for the audit line when
// `audit_path` is known. A caller that cancels the call (asio cancellation) gets no audit line written.
shared::async::Task<shared::json::Json> invoke_tool(std::vector<store::Connection> connections, shared::json::Json params,
    std::optional<std::filesystem::path> audit_path, shell::AppHandle* app, std::shared_ptr<store::LocalMcpState> state,
    ToolExecutor execute = execute_tool);

}
