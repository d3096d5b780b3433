#pragma once
// The page's form of a connection: the record enriched with the effective tool selection and the tool counts.

#include "modules/local_mcp/connection.h"
#include "shared/json.h"

#include <string>
#include <vector>

namespace kestrin::modules::local_mcp::commands {

// The ConnectionView of `connection`; `recent_stderr` holds a stdio server's recent standard-error lines.
shared::json::OrderedJson connection_view(Connection const& connection, std::vector<std::string> const& recent_stderr = {});

}
