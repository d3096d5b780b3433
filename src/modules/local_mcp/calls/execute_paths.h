#pragma once
// The two paths of execute_tool for servers the user added: remote MCP servers over HTTP and servers that run as
// child processes over standard input and output, and the rule that both apply to a server's tool result.

#include "modules/local_mcp/calls/invoke.h"

namespace kestrin::modules::local_mcp::calls {

// The server's result passed on unchanged; one whose "isError" is true is a failure coded by its first JSON
// text content with a text "error", else "upstream_tool_error".
InvokeOutcome upstream_result_outcome(std::string provider, std::string tool, shared::json::Json result);

// A fresh MCP session for the call: initialize, tools/call, and the session's DELETE whatever the call gave (unless
// the caller has given up: then nothing more is sent). Arguments are an object.
shared::async::Task<InvokeOutcome> execute_http_tool(std::shared_ptr<store::Connection const>, std::string tool_name,
    shared::json::Json arguments, std::shared_ptr<store::LocalMcpState>);

// The call on the connection's warm session (started when there is none), serialised by the connection's slot and
// bounded by the supervisor's call budget. Arguments are an object. A caller that gives up stops the call at its
// next step: no server is started and no request sent after that, and a server left in the middle of the call
// is ended.
shared::async::Task<InvokeOutcome> execute_stdio_tool(std::shared_ptr<store::Connection const>, std::string tool_name,
    shared::json::Json arguments, shell::AppHandle* app, std::shared_ptr<store::LocalMcpState>);

}
