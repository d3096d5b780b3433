#include "release_server.h"

#include <stdexcept>

namespace kestrin::app::expression_resources::testing {

std::unique_ptr<ReleaseServer> ReleaseServer::start(Json const& routes)
{
    auto server = std::make_unique<ReleaseServer>();
    server->m_directory = std::make_unique<kestrin::testing::TempDir>();
    auto fixture = kestrin::testing::HttpFixture::start(routes, server->m_directory->path() / "tls", { kTestHost });
    if (!fixture)
        throw std::runtime_error(fixture.error().message);
    server->m_fixture = std::move(*fixture);
    return server;
}

ReleaseSettings ReleaseServer::settings() const
{
    ReleaseSettings settings { ReleaseRegion::cn(kTestHost), {} };
    settings.client_options.proxy = shared::http::Proxy::none();
    settings.client_options.ca_file = m_fixture->ca_file();
    settings.client_options.connect_to = { std::string(kTestHost) + ":443:127.0.0.1:" + std::to_string(m_fixture->port()) };
    return settings;
}

Json file_route(std::filesystem::path const& directory, std::string const& name, std::string const& bytes)
{
    auto path = directory / name;
    kestrin::testing::write_file(path, bytes);
    return { { "body_file", path.string() } };
}

}
