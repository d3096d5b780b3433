#pragma once
// A release server for the tests: the loopback HTTPS fixture with a certificate for "dl.test", reached
// through connect-to entries so every URL keeps https's default port, and release settings of region cn
// pointing at it.

#include "app/expression_resources/release.h"
#include "support/test_support.h"
#include "support_http/http_fixture.h"

#include <filesystem>
#include <memory>
#include <string>

namespace kestrin::app::expression_resources::testing {

inline constexpr char kTestHost[] = "dl.test";

class ReleaseServer {
public:
    // Starts the server with `routes` (target → route, see tests/fixtures/http_server.py).
    static std::unique_ptr<ReleaseServer> start(Json const& routes);

    ReleaseSettings settings() const;
    kestrin::testing::HttpFixture& fixture() { return *m_fixture; }

private:
    std::unique_ptr<kestrin::testing::TempDir> m_directory;
    std::unique_ptr<kestrin::testing::HttpFixture> m_fixture;
};

// A route that answers `bytes` (any length: served from a file in `directory`).
Json file_route(std::filesystem::path const& directory, std::string const& name, std::string const& bytes);

}
