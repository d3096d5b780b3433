#pragma once
// Tool execution for the providers the hub serves itself, dispatched on the connection's provider: the Feishu
// document and workspace tools through lark-cli, the managed NetEase tools under the music lock, and the Codex
// tools against the hub's Codex task slot. The managed connections are checked again before each call.

#include "modules/local_mcp/calls/invoke.h"
#include "modules/local_mcp/feishu/runner.h"

namespace kestrin::modules::local_mcp::calls {

// Runs one call on a built-in connection ("feishuCli", "neteaseManaged", "codexManaged"); any other provider is
// answered with "desktop_mcp_unavailable". Never fails: every failure is inside the outcome.
shared::async::Task<InvokeOutcome> execute_builtin_tool(std::shared_ptr<store::Connection const>, std::string tool_name,
    shared::json::Json arguments, shell::AppHandle* app, std::shared_ptr<store::LocalMcpState>, feishu::FeishuTimings timings = {});

// Whether the provider is one of the built-in ones.
bool is_builtin_provider(store::Provider);

// Whether the list holds the connection `id`, enabled, a Feishu connection with the "messages" capability, and
// with "request_send_message" enabled for its effective preset and disabled tools.
bool offers_message_tool(std::vector<store::Connection> const&, std::string_view id);

}
