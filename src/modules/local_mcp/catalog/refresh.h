#pragma once
// The catalogue refresh: the cached tool lists of the HTTP and stdio connections fetched anew from their
// servers, one connection after another, on a snapshot of the list; committed only when nobody changed the
// list meanwhile.

#include "modules/local_mcp/catalog/view.h"
#include "shared/async.h"
#include "shared/error.h"

#include <memory>
#include <optional>
#include <string>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::local_mcp::catalog {

// With `connection_id` (lower-case hyphenated) that one HTTP or stdio connection, enabled or not; else every
// enabled one. A connection's failure is one of the result's failures; the run fails as a whole only for the
// connection-list texts and "MCP configuration changed during refresh".
shared::async::Task<ErrorOr<CatalogRefreshResult>> refresh_catalog(shell::AppHandle&, std::shared_ptr<store::LocalMcpState>,
    std::optional<std::string> connection_id);

}
