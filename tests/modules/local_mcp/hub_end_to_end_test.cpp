// The whole hub on one road: the page adds a remote and a stdio tool server through the dispatcher, the robot
// reads the catalogue and calls both over TLS, the page switches one off, and the program's exit leaves no
// server behind.

#include "lib/invoke_handler.h"
#include "lib/subsystems.h"

#include "hub_harness.h"
#include "modules/local_mcp/calls/invoke.h"
#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/stdio/process.h"
#include "stdio/stdio_test_support.h"
#include "support_mcp/mcp_server.h"

#include <csignal>
#include <future>
#include <thread>

namespace kestrin::modules::local_mcp {
namespace {

using namespace std::chrono_literals;
using stdio::testing::eventually;
using kestrin::testing::FakeDaemon;
using kestrin::testing::FakeMcpServer;
using kestrin::testing::RobotClient;
using shared::json::Json;
using ::testing::UnorderedElementsAre;

Json const kList = { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "tools/list" } };

class WholeHub : public ::testing::Test {
protected:
    ~WholeHub() override
    {
        for (auto pid : stdio::testing::processes_with_marker(marker))
            ::kill(pid, SIGKILL);
    }

    Json command(std::string name, Json arguments) { return hub.command(std::move(name), std::move(arguments)); }

    // The aliases the robot's tools/list shows.
    std::vector<std::string> listed(RobotClient& robot)
    {
        auto reply = robot.rpc(kList, FakeDaemon::default_key());
        EXPECT_EQ(reply.status, 200) << reply.body;
        std::vector<std::string> names;
        for (auto const& tool : Json::parse(reply.body)["result"]["tools"])
            names.push_back(tool["name"].get<std::string>());
        return names;
    }

    std::string alias_of(std::string const& id)
    {
        auto connections = MUST(store::read_connections(hub.app(), hub.state().providers()));
        for (auto const& entry : catalog::resolved_catalog_entries(connections)) {
            if (entry.connection->id == id)
                return entry.alias;
        }
        return {};
    }

    Json call(RobotClient& robot, std::string const& alias, Json arguments)
    {
        auto reply = robot.rpc(Json { { "jsonrpc", "2.0" }, { "id", 7 }, { "method", "tools/call" },
                                   { "params", { { "name", alias }, { "arguments", std::move(arguments) } } } },
            FakeDaemon::default_key());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body)["result"];
    }

    std::string const marker = "hub-end-to-end-test-" + std::to_string(::getpid());
    FakeMcpServer remote { FakeMcpServer::Options { .tools = { Json { { "name", "forecast" }, { "inputSchema", { { "type", "object" } } } } } } };
    testing::HubHarness hub;
};

TEST_F(WholeHub, added_servers_serve_the_robot_until_switched_off_and_the_exit_stops_them)
{
    hub.options.execute = calls::execute_tool;
    ASSERT_TRUE(hub.start());

    auto weather = command("local_mcp_add", { { "name", "Weather" }, { "endpoint", remote.url() }, { "token", "t0k" } });
    ASSERT_EQ(weather["ok"], true) << weather;
    auto files = command("local_mcp_add_stdio", { { "name", "Files" }, { "command", stdio::testing::fixture_server().native() },
                                                    { "args", { "--marker", marker, "serve", "tools=echo" } }, { "consentConfirmed", true } });
    ASSERT_EQ(files["ok"], true) << files;
    auto const weather_alias = alias_of(weather["value"]["id"].get<std::string>());
    auto const files_alias = alias_of(files["value"]["id"].get<std::string>());
    ASSERT_FALSE(weather_alias.empty());
    ASSERT_FALSE(files_alias.empty());

    RobotClient robot(hub.listening.rpc_port, hub.listening.ca_pem);
    ASSERT_TRUE(robot.connected());
    EXPECT_THAT(listed(robot), UnorderedElementsAre(weather_alias, files_alias));
    EXPECT_EQ(call(robot, weather_alias, { { "days", 2 } }),
        (Json { { "content", Json::array({ { { "type", "text" }, { "text", R"(forecast {"days":2})" } } }) } }));
    EXPECT_EQ(remote.requests().back().authorization, "Bearer t0k");
    EXPECT_EQ(call(robot, files_alias, { { "path", "/tmp" } }), (Json { { "arguments", { { "path", "/tmp" } } } }));
    EXPECT_TRUE(eventually([&] { return !stdio::testing::processes_with_marker(marker).empty(); })) << "the stdio server stays warm";

    // Switching the remote server off closes the robot's kept-alive connection; a new one no longer sees it.
    ASSERT_EQ(command("local_mcp_set_enabled", { { "id", weather["value"]["id"] }, { "enabled", false } })["ok"], true);
    EXPECT_TRUE(robot.closed_by_server(5s));
    RobotClient again(hub.listening.rpc_port, hub.listening.ca_pem);
    ASSERT_TRUE(again.connected());
    EXPECT_THAT(listed(again), UnorderedElementsAre(files_alias));

    lib::default_subsystems().tool_hub.stop_servers(hub.app());
    EXPECT_TRUE(eventually([&] { return stdio::testing::processes_with_marker(marker).empty(); }));
    EXPECT_EQ(stdio::process::LIVE_CHILDREN().size(), 0u);
}

}
}
