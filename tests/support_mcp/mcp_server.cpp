#include "support_mcp/mcp_server.h"

// FIXME: placeholder until the server is written.
namespace kestrin::testing {

struct FakeMcpServer::Impl {
    Options options;
};

FakeMcpServer::FakeMcpServer(Options options)
    : m_impl(std::make_unique<Impl>(Impl { std::move(options) }))
{
}
FakeMcpServer::FakeMcpServer()
    : FakeMcpServer(Options {})
{
}
FakeMcpServer::~FakeMcpServer() = default;
std::uint16_t FakeMcpServer::port() const { return 0; }
std::string FakeMcpServer::url(std::string_view path) const { return "http://127.0.0.1:9" + std::string(path); }
std::filesystem::path FakeMcpServer::ca_file() const { return {}; }
void FakeMcpServer::set_tools(std::vector<shared::json::Json> tools) { m_impl->options.tools = std::move(tools); }
void FakeMcpServer::set_call_handler(std::function<shared::json::Json(std::string const&, shared::json::Json const&)>) { }
void FakeMcpServer::script(std::string, std::function<McpReply(shared::json::Json const&)>) { }
void FakeMcpServer::set_delay(std::chrono::milliseconds) { }
std::vector<McpRequest> FakeMcpServer::requests() const { return {}; }
void FakeMcpServer::clear_requests() { }
std::size_t FakeMcpServer::count(std::string_view) const { return 0; }

}
