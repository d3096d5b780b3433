#pragma once
// The page's form of a connection: the record enriched with the effective tool selection and the tool counts;
// the result of a catalogue refresh; and listing the tools of a remote MCP server once.

#include "modules/local_mcp/remote/upstream.h"
#include "modules/local_mcp/store/connection.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::store {
class LocalMcpState;
}

namespace kestrin::modules::local_mcp::catalog {

// A connection that a catalogue refresh could not update.
struct RefreshFailure {
    std::string id;
    std::string name;
    std::string message;
    bool operator==(RefreshFailure const&) const = default;
};

// A refresh's outcome: the whole list after it, in file order, and the failures in the order tried.
struct CatalogRefreshResult {
    std::vector<store::Connection> connections;
    std::vector<RefreshFailure> failures;

    // {"connections": [ConnectionView...], "failures": [{"id", "name", "message"}...]}.
    shared::json::OrderedJson into_view_with_state(store::LocalMcpState const&) const;
};

// The ConnectionView of `connection`; `recent_stderr` holds a stdio server's recent standard-error lines.
shared::json::OrderedJson connection_view(store::Connection const& connection, std::vector<std::string> const& recent_stderr = {});
// The same, with a stdio server's lines taken from the supervisor's ring.
shared::json::OrderedJson connection_view(store::LocalMcpState const&, store::Connection const&);

// The error code a failed upstream tool result names: the first "content" text that is JSON with a text
// "error", else "upstream_tool_error".
std::string extract_upstream_error_code(shared::json::Json const& result);

// One session: initialize, every page of tools/list, then the session closed whatever the listing gave. The
// client's failure text.
shared::async::Task<ErrorOr<std::vector<shared::json::Json>>> list_http_tools(std::string endpoint, std::optional<std::string> token,
    remote::Settings settings);
// `list_http_tools`, after a private endpoint's origin check ("Invalid MCP endpoint URL", "A private MCP
// service URL must use HTTPS") that runs before any traffic. The probe goes to the full endpoint.
shared::async::Task<ErrorOr<std::vector<shared::json::Json>>> probe_endpoint(std::string endpoint, std::optional<std::string> token,
    bool is_private, remote::Settings settings);

}
