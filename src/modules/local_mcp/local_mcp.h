#pragma once
// The local tool hub in rooms, each including only the rooms before it: feishu/, netease/ and codex/, the built-in
// providers; stdio/, tool servers run as child processes; remote/, the client of remote MCP servers; store/, the
// connections (local-mcp.json), their keychain secrets, the managed state and the providers' seam; catalog/, the
// catalogue the robot sees, its routing, search and refresh, and the page's views; calls/, the engine of
// "tools/call" with its audit; last, side by side, lan/ (what the robot reaches) and commands/ (the page's commands).
// Each room's code is in the namespace of its folder (local_mcp::store, local_mcp::calls, ...); nothing is declared
// in local_mcp itself.
//
// JSON rule of the hub: values it builds freely (tool definitions, schemas, results, JSON-RPC messages, the
// catalogue) are shared::json::Json, whose keys are sorted, and their compact form is json::dump_compact: no
// white space, only the quotation mark, the backslash and U+0000 to U+001F escaped, numbers in nlohmann's
// shortest round-trip form. Byte budgets and the catalogue version are measured on that form. Typed records
// (connections, views, statuses) are OrderedJson in their declared field order.

#include "modules/local_mcp/store/connection.h"
#include "modules/local_mcp/store/credentials.h"
#include "modules/local_mcp/store/providers.h"
#include "modules/local_mcp/store/state.h"
