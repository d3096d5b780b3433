#include "modules/local_mcp/refresh.h"

#include "modules/local_mcp/state.h"

namespace kestrin::modules::local_mcp::commands {

// FIXME: placeholder until the refresh is written.
shared::async::Task<ErrorOr<CatalogRefreshResult>> refresh_catalog(shell::AppHandle&, std::shared_ptr<LocalMcpState>, std::optional<std::string>)
{
    co_return CatalogRefreshResult {};
}

}
