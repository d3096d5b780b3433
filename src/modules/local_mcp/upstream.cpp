#include "modules/local_mcp/upstream.h"

namespace kestrin::modules::local_mcp::upstream {

// FIXME: placeholder until the client is written.
struct Upstream::Impl {
    std::optional<std::string> session_id;
    std::optional<std::string> protocol_version;
};

Upstream::Upstream(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}
Upstream::Upstream(Upstream&&) noexcept = default;
Upstream& Upstream::operator=(Upstream&&) noexcept = default;
Upstream::~Upstream() = default;

std::optional<std::string> const& Upstream::session_id() const { return m_impl->session_id; }
std::optional<std::string> const& Upstream::protocol_version() const { return m_impl->protocol_version; }

shared::async::Task<ErrorOr<Upstream>> initialize(std::string, std::optional<std::string>, Settings)
{
    co_return Error::from_message("Could not connect to the MCP server");
}

shared::async::Task<ErrorOr<std::vector<shared::json::Json>>> list_tools(Upstream&)
{
    co_return Error::from_message("Could not connect to the MCP server");
}

shared::async::Task<ErrorOr<shared::json::Json>> call_tool(Upstream&, std::string, shared::json::Json)
{
    co_return Error::from_message("Could not connect to the MCP server");
}

shared::async::Task<void> close_session(Upstream&) { co_return; }

}
