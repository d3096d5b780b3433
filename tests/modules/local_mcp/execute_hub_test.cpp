// The robot's road to a user's tool servers: over TLS to the hub's listener, through the invocation and the
// program's executor to a remote server and to a stdio server, each call leaving its audit line.

#include "modules/local_mcp/invoke.h"

#include "hub_harness.h"
#include "modules/local_mcp/catalog.h"
#include "stdio/stdio_test_support.h"
#include "support_mcp/mcp_server.h"

#include <fstream>

namespace kestrin::modules::local_mcp {
namespace {

using kestrin::testing::FakeDaemon;
using kestrin::testing::FakeMcpServer;
using kestrin::testing::RobotClient;
using shared::json::Json;
using ::testing::SizeIs;

std::string alias_of(std::vector<Connection> const& connections, std::string const& id)
{
    for (auto const& entry : commands::resolved_catalog_entries(connections)) {
        if (entry.connection->id == id)
            return entry.alias;
    }
    return {};
}

std::vector<Json> audit_lines(std::filesystem::path const& path)
{
    std::vector<Json> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

TEST(ExecuteOverTheHub, the_robot_calls_a_remote_tool_and_a_stdio_tool)
{
    std::string const marker = "execute-hub-test-" + std::to_string(::getpid());
    stdio::testing::ProcessSweep sweep { marker };
    FakeMcpServer remote;
    testing::HubHarness hub;
    hub.options.execute = commands::execute_tool;

    auto http = testing::http_connection("Weather", { "forecast" });
    http.endpoint = remote.url();
    auto local = stdio::testing::fixture_connection("5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d", "Local files", marker, { "serve" });
    local.tools.push_back(Json { { "name", "echo" }, { "inputSchema", Json::object() } });
    std::vector<Connection> const connections = { http, local };
    hub.write_connections(connections);
    ASSERT_TRUE(hub.start());

    RobotClient robot(hub.listening.rpc_port, hub.listening.ca_pem);
    ASSERT_TRUE(robot.connected());
    auto const call = [&](std::string const& alias, Json arguments) {
        auto reply = robot.rpc(Json { { "jsonrpc", "2.0" }, { "id", 7 }, { "method", "tools/call" },
                                   { "params", { { "name", alias }, { "arguments", std::move(arguments) } } } },
            FakeDaemon::default_key());
        EXPECT_EQ(reply.status, 200);
        return Json::parse(reply.body);
    };

    auto const remote_alias = alias_of(connections, http.id);
    auto answered = call(remote_alias, Json { { "days", 2 } });
    EXPECT_EQ(answered["result"],
        (Json { { "content", Json::array({ { { "type", "text" }, { "text", R"(forecast {"days":2})" } } }) } }));
    EXPECT_EQ(remote.count("DELETE"), 1u);

    auto const local_alias = alias_of(connections, local.id);
    answered = call(local_alias, Json { { "path", "/tmp" } });
    EXPECT_EQ(answered["result"], (Json { { "arguments", { { "path", "/tmp" } } } }));

    auto const lines = audit_lines(hub.audit_path());
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_EQ(lines[0]["alias"], remote_alias);
    EXPECT_EQ(lines[0]["provider"], "http");
    EXPECT_EQ(lines[0]["tool"], "forecast");
    EXPECT_EQ(lines[0]["argKeys"], Json::array({ "days" }));
    EXPECT_EQ(lines[0]["outcome"], "ok");
    EXPECT_EQ(lines[1]["alias"], local_alias);
    EXPECT_EQ(lines[1]["provider"], "stdio");
    EXPECT_EQ(lines[1]["tool"], "echo");
    EXPECT_EQ(lines[1]["argKeys"], Json::array({ "path" }));
    EXPECT_EQ(lines[1]["outcome"], "ok");
}

}
}
