#pragma once
// The local tool hub: connections and their store (connection.h), the managed state with its locks and change
// channel (state.h), keychain credentials (credentials.h) and the seam to the built-in providers (providers.h).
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
