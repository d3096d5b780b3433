// The robot's road to a user's tool servers: over TLS to the hub's listener, through the invocation and the
// program's executor to a remote server and to a stdio server, each call leaving its audit line.

#include "modules/local_mcp/calls/invoke.h"

#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/hub_harness.h"
#include "modules/local_mcp/stdio/stdio_test_support.h"
#include "modules/local_mcp/store/credentials.h"
#include "support_mcp/mcp_server.h"

#include <atomic>
#include <fstream>
#include <future>

namespace kestrin::modules::local_mcp {

using calls::InvokeOutcome;
using store::Connection;
using store::LocalMcpState;
using store::kCredentialService;

namespace {

using kestrin::testing::FakeDaemon;
using kestrin::testing::FakeMcpServer;
using kestrin::testing::McpReply;
using kestrin::testing::RobotClient;
using namespace std::chrono_literals;
using platform::keychain::FakeKeychain;
using shared::json::Json;
using ::testing::SizeIs;

std::string alias_of(std::vector<Connection> const& connections, std::string const& id)
{
    for (auto const& entry : catalog::resolved_catalog_entries(connections)) {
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
    hub.options.execute = calls::execute_tool;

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

// The program's executor, counting the calls that have ended, abandoned ones included.
shared::async::Task<InvokeOutcome> counted_execute(std::shared_ptr<std::atomic<int>> ended, std::shared_ptr<Connection const> connection,
    std::string tool, Json arguments, shell::AppHandle* app, std::shared_ptr<LocalMcpState> state)
{
    struct Count {
        std::shared_ptr<std::atomic<int>> ended;
        ~Count() { ++*ended; }
    } const count { std::move(ended) };
    co_return co_await calls::execute_tool(std::move(connection), std::move(tool), std::move(arguments), app, std::move(state));
}

// Holds every keychain access until opened, as a Secret Service that answers late; opens when it goes.
class KeychainGate {
public:
    ~KeychainGate() { open(); }
    void hold(FakeKeychain& keychain)
    {
        keychain.fail_when([opened = m_opened](FakeKeychain::Call const&) {
            opened.wait();
            return false;
        });
    }
    void open()
    {
        if (!std::exchange(m_open, true))
            m_gate.set_value();
    }

private:
    std::promise<void> m_gate;
    std::shared_future<void> m_opened = m_gate.get_future().share();
    bool m_open { false };
};

// A hub whose robot call of one tool outlasts the request limit, with the executor's calls counted.
class AbandonedCall {
public:
    explicit AbandonedCall(std::chrono::milliseconds request_limit = 2s)
    {
        hub.options.timing.request_limit = request_limit;
        hub.options.execute = [ended = m_ended](std::shared_ptr<Connection const> connection, std::string tool, Json arguments,
                                  shell::AppHandle* app, std::shared_ptr<LocalMcpState> state) {
            return counted_execute(ended, std::move(connection), std::move(tool), std::move(arguments), app, std::move(state));
        };
    }

    FakeKeychain& keychain() { return dynamic_cast<FakeKeychain&>(*hub.state().keychain_handle()); }

    // Stores the connection and has the program's executor call its `tool` outside any request limit and
    // uncounted, so that a stdio server is up and warm however long its start took.
    ::testing::AssertionResult warm_up(Connection const& connection, std::string tool)
    {
        hub.write_connections({ connection });
        auto const outcome = hub.run(calls::execute_tool(std::make_shared<Connection const>(connection), std::move(tool), Json::object(),
            &hub.app(), hub.state_handle()));
        if (!outcome.success)
            return ::testing::AssertionFailure() << "the warm-up call failed: " << outcome.result.dump();
        return ::testing::AssertionSuccess();
    }

    // Stores the connection, calls its tool as the robot and expects the 408; then opens the gate and waits until
    // the executor's call has ended.
    ::testing::AssertionResult call_past_the_limit(Connection const& connection)
    {
        hub.write_connections({ connection });
        if (auto started = hub.start(); !started)
            return started;
        RobotClient robot(hub.listening.rpc_port, hub.listening.ca_pem);
        auto const reply = robot.rpc(Json { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "tools/call" },
                                         { "params", { { "name", alias_of({ connection }, connection.id) }, { "arguments", Json::object() } } } },
            FakeDaemon::default_key());
        gate.open();
        if (reply.status != 408)
            return ::testing::AssertionFailure() << "status " << reply.status;
        if (!stdio::testing::eventually([&] { return *m_ended == 1; }, 30s))
            return ::testing::AssertionFailure() << "the call did not end";
        return ::testing::AssertionSuccess();
    }

    testing::HubHarness hub;
    KeychainGate gate;

private:
    std::shared_ptr<std::atomic<int>> m_ended = std::make_shared<std::atomic<int>>(0);
};

TEST(AbandonedCalls, a_remote_call_past_the_limit_sends_nothing_more)
{
    struct Case {
        char const* name;
        bool slow_keychain;
        std::function<void(FakeMcpServer&)> slow_server;
        std::vector<std::string> sent;
    };
    // Late, but within the client's own 10 s for one exchange: only the abandonment may cut it off.
    auto constexpr late = 6s;
    auto const slow_tool = [late](FakeMcpServer& server) {
        server.script("tools/call", [late](Json const& request) {
            auto reply = McpReply::result(request["id"], Json { { "content", Json::array() } });
            reply.delay = late;
            return reply;
        });
    };
    Case const cases[] = {
        { "the keychain answers late", true, [](FakeMcpServer&) {}, {} },
        { "the server answers initialize late", false, [late](FakeMcpServer& server) { server.set_delay(late); }, { "initialize" } },
        // The session stays open: its DELETE would be sent after the limit.
        { "the tool runs long", false, slow_tool, { "initialize", "notifications/initialized", "tools/call" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        FakeMcpServer remote;
        AbandonedCall abandoned;
        auto connection = testing::http_connection("Weather", { "forecast" });
        connection.endpoint = remote.url();
        connection.has_token = test.slow_keychain;
        if (test.slow_keychain) {
            abandoned.keychain().put(kCredentialService, connection.id, "s3cret");
            abandoned.gate.hold(abandoned.keychain());
        }
        test.slow_server(remote);

        ASSERT_TRUE(abandoned.call_past_the_limit(connection));
        std::vector<std::string> sent;
        for (auto const& request : remote.requests())
            sent.push_back(request.method == "DELETE" ? "DELETE" : request.rpc_method);
        EXPECT_EQ(sent, test.sent);
        EXPECT_FALSE(std::filesystem::exists(abandoned.hub.audit_path()));
    }
}

TEST(AbandonedCalls, a_stdio_call_past_the_limit_sends_nothing_more_and_its_server_ends)
{
    struct Case {
        char const* name;
        bool slow_keychain;
        std::vector<std::string> settings;
        std::string tool;
        std::chrono::milliseconds request_limit;
        std::optional<std::string> warm_up_tool;
        std::vector<std::string> received;
    };
    // The limit may end a call only after its server has the initialize request: half the call budget, room for a
    // start on a loaded machine that keeps the budget's own end far off. A long tool waits for no start: its server
    // is up before the robot calls.
    auto const room_for_a_start = stdio::SupervisorConfig {}.call_budget / 2;
    Case const cases[] = {
        { "the keychain answers late", true, {}, "pid", 2s, std::nullopt, {} },
        { "the handshake outlasts the limit", false, { "slow-handshake=30" }, "pid", room_for_a_start, std::nullopt, { "initialize" } },
        { "the tool runs long", false, {}, "sleep=30", 2s, "pid", { "initialize", "notifications/initialized", "tools/call", "tools/call" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        std::string const marker = "abandoned-call-test-" + std::to_string(::getpid());
        stdio::testing::ProcessSweep sweep { marker };
        kestrin::testing::TempDir directory;
        auto const log = directory / "received";
        AbandonedCall abandoned(test.request_limit);

        std::vector<std::string> settings = { "serve", "log=" + log.native() };
        settings.insert(settings.end(), test.settings.begin(), test.settings.end());
        auto connection = stdio::testing::fixture_connection("5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d", "Local", marker, settings);
        connection.tools.push_back(Json { { "name", test.tool }, { "inputSchema", Json::object() } });
        if (test.slow_keychain) {
            // A launch with a variable reads its value from the keychain before every start.
            auto launch = MUST(stdio::prepare_approved_spec(true, *connection.stdio_command, connection.stdio_args,
                stdio::Environment { { "FIXTURE_TOKEN", "t0ken" } }, std::nullopt));
            connection.stdio_env_keys = launch.env_keys;
            connection.approved_command_hash = launch.approved_command_hash;
            connection.has_token = true;
            abandoned.keychain().put(kCredentialService, connection.id, *launch.credentials_json);
            abandoned.gate.hold(abandoned.keychain());
        }
        if (test.warm_up_tool)
            ASSERT_TRUE(abandoned.warm_up(connection, *test.warm_up_tool));

        ASSERT_TRUE(abandoned.call_past_the_limit(connection));
        EXPECT_TRUE(stdio::testing::eventually([&] { return stdio::testing::processes_with_marker(marker).empty(); }));
        std::vector<std::string> received;
        std::ifstream file(log);
        for (std::string line; std::getline(file, line);)
            received.push_back(line);
        EXPECT_EQ(received, test.received);
        // A call its caller gave up on counts no failed start against the server.
        EXPECT_FALSE(abandoned.hub.state().supervisor.inner().check_backoff(connection.id));
        EXPECT_FALSE(std::filesystem::exists(abandoned.hub.audit_path()));
    }
}

}
}
