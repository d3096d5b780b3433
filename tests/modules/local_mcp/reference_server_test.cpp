// The protocol's reference MCP server, as scripts/install-deps.sh installs it, behind the hub's real code: the
// page probes, adds and refreshes it through the dispatcher and the robot calls its tools, once over Streamable
// HTTP with the server's own launcher and once over stdio. Our fakes speak what we read in the protocol; this
// server speaks what its SDK does.

#include "lib/invoke_handler.h"
#include "lib/subsystems.h"

#include "hub_harness.h"
#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/stdio/process.h"
#include "shared/spawn.h"
#include "stdio/stdio_test_support.h"
#include "support/test_command.h"
#include "support_http/http_fixture.h"

#include <csignal>
#include <cstdlib>
#include <future>
#include <sstream>
#include <unistd.h>

namespace kestrin::modules::local_mcp {
namespace {

using namespace std::chrono_literals;
using kestrin::testing::FakeDaemon;
using kestrin::testing::RobotClient;
using shared::json::Json;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// The tools the pinned version lists to a client that offers no capabilities, in its order.
std::vector<std::string> const kTools = { "echo", "get-annotated-message", "get-env", "get-resource-links", "get-resource-reference",
    "get-structured-content", "get-sum", "get-tiny-image", "gzip-file-as-resource", "toggle-simulated-logging",
    "toggle-subscriber-updates", "trigger-long-running-operation", "simulate-research-query" };

std::optional<fs::path> on_path(std::string const& program)
{
    char const* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        auto candidate = fs::path(folder.empty() ? "." : folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> names(Json const& tools)
{
    std::vector<std::string> found;
    for (auto const& tool : tools)
        found.push_back(tool.value("name", std::string {}));
    return found;
}

// The text of a tool result's first content element.
std::string first_text(Json const& result)
{
    if (!result.contains("content") || !result["content"].is_array() || result["content"].empty())
        return result.dump();
    return result["content"][0].value("text", std::string {});
}

class ReferenceServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto npm = on_path("npm");
        auto node = on_path("node");
        if (!node || !npm)
            GTEST_SKIP() << "needs node and npm to run the reference MCP server (scripts/install-deps.sh installs Debian's)";
        m_node = *node;
        m_server = fs::weakly_canonical(kestrin::testing::fixtures_dir() / "../../.cache/mcp-reference/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
        ASSERT_TRUE(fs::is_regular_file(m_server)) << m_server << " is missing: run scripts/install-deps.sh";
    }

    ~ReferenceServer() override
    {
        if (m_http) {
            m_http->kill();
            (void)m_http->wait();
        }
        for (auto pid : stdio::testing::processes_with_marker(m_marker))
            ::kill(pid, SIGKILL);
    }

    // Starts the server's own Streamable HTTP launcher, held to 127.0.0.1 and a port the system picks; its endpoint.
    std::string start_http_server()
    {
        auto command = kestrin::testing::test_command(
            { m_node.native(), "--import", (kestrin::testing::fixtures_dir() / "mcp_reference/loopback.mjs").native(), m_server.native(), "streamableHttp" });
        auto started = kestrin::testing::start_announcing_server(std::move(command), "reference-server");
        if (!started) {
            ADD_FAILURE() << started.error().message;
            return {};
        }
        m_http = std::move(started->child);
        return fmt::format("http://127.0.0.1:{}/mcp", started->port);
    }

    Json command(std::string name, Json arguments) { return hub.command(std::move(name), std::move(arguments)); }

    std::string alias_of(std::string const& id, std::string const& tool)
    {
        auto connections = MUST(store::read_connections(hub.app(), hub.state().providers()));
        for (auto const& entry : catalog::resolved_catalog_entries(connections)) {
            if (entry.connection->id == id && entry.tool.value("name", std::string {}) == tool)
                return entry.alias;
        }
        return {};
    }

    // The robot's call of `tool` of the connection `id`: the result the hub gives it.
    Json call(std::string const& id, std::string const& tool, Json arguments)
    {
        RobotClient robot(hub.listening.rpc_port, hub.listening.ca_pem);
        EXPECT_TRUE(robot.connected());
        auto reply = robot.rpc(Json { { "jsonrpc", "2.0" }, { "id", 7 }, { "method", "tools/call" },
                                   { "params", { { "name", alias_of(id, tool) }, { "arguments", std::move(arguments) } } } },
            FakeDaemon::default_key());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body).value("result", Json());
    }

    // Adds the connection the command gives, refreshes it and checks each step lists the server's tools; its id.
    std::string add_and_refresh(std::string const& add, Json arguments)
    {
        auto added = command(add, std::move(arguments));
        EXPECT_EQ(added["ok"], true) << added;
        EXPECT_THAT(names(added["value"]["tools"]), ElementsAreArray(kTools));
        auto const id = added["value"].value("id", std::string {});
        auto refreshed = command("local_mcp_refresh_catalog", { { "connectionId", id } });
        EXPECT_EQ(refreshed["ok"], true) << refreshed;
        EXPECT_THAT(refreshed["value"]["failures"], IsEmpty());
        EXPECT_EQ(refreshed["value"]["connections"].size(), 1u);
        EXPECT_THAT(names(refreshed["value"]["connections"][0]["tools"]), ElementsAreArray(kTools));
        return id;
    }

    // Calls a few tools, one of which only runs as a task, which the hub does not ask for.
    void check_calls(std::string const& id)
    {
        EXPECT_EQ(first_text(call(id, "echo", { { "message", "hi" } })), "Echo: hi");
        EXPECT_EQ(first_text(call(id, "get-sum", { { "a", 2 }, { "b", 3 } })), "The sum of 2 and 3 is 5.");
        auto const task_only = call(id, "simulate-research-query", { { "topic", "tides" } });
        EXPECT_EQ(task_only.value("isError", false), true) << task_only;
    }

    std::string const m_marker = "reference-server-test-" + std::to_string(::getpid());
    testing::HubHarness hub;
    fs::path m_node;
    fs::path m_server;
    std::unique_ptr<shared::process::Child> m_http;
};

TEST_F(ReferenceServer, its_streamable_http_launcher_is_probed_added_refreshed_and_called)
{
    hub.options.execute = calls::execute_tool;
    ASSERT_TRUE(hub.start());
    auto const endpoint = start_http_server();
    ASSERT_FALSE(endpoint.empty());

    auto probed = command("local_mcp_probe", { { "endpoint", endpoint } });
    ASSERT_EQ(probed["ok"], true) << probed;
    EXPECT_THAT(names(probed["value"]), ElementsAreArray(kTools));

    auto const id = add_and_refresh("local_mcp_add", { { "name", "Everything" }, { "endpoint", endpoint } });
    ASSERT_FALSE(id.empty());
    check_calls(id);
}

TEST_F(ReferenceServer, over_stdio_it_is_probed_added_refreshed_and_called_and_stops_with_the_hub)
{
    hub.options.execute = calls::execute_tool;
    ASSERT_TRUE(hub.start());
    Json const launch = { { "command", m_node.native() }, { "args", { m_server.native(), "stdio", m_marker } }, { "consentConfirmed", true } };

    auto probed = command("local_mcp_probe_stdio", launch);
    ASSERT_EQ(probed["ok"], true) << probed;
    EXPECT_THAT(names(probed["value"]["tools"]), ElementsAreArray(kTools));

    auto arguments = launch;
    arguments["name"] = "Everything";
    auto const id = add_and_refresh("local_mcp_add_stdio", arguments);
    ASSERT_FALSE(id.empty());
    check_calls(id);

    lib::default_subsystems().tool_hub.stop_servers(hub.app());
    EXPECT_TRUE(stdio::testing::eventually([&] { return stdio::testing::processes_with_marker(m_marker).empty(); }));
    EXPECT_EQ(stdio::process::LIVE_CHILDREN().size(), 0u);
}

}
}
