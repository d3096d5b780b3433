// Probing remote tool servers against the fake MCP server: the one-off tool listing, the private endpoint's check,
// and the NetEase probe (loopback only, its environment check, the session closed on every path), the last also
// through the page's command.

#include "modules/local_mcp/catalog/view.h"

#include "lib/invoke_handler.h"
#include "modules/local_mcp/store/managed.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"
#include "support_mcp/mcp_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <future>

namespace kestrin::modules::local_mcp {

using store::LocalMcpContext;
using store::LocalMcpState;

namespace {

namespace asio = shared::async::asio;
using kestrin::testing::ErrorMessage;
using kestrin::testing::FakeMcpServer;
using kestrin::testing::McpReply;
using shared::async::Task;
using shared::json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

Json tool(std::string name)
{
    return Json { { "name", std::move(name) }, { "description", "A tool" }, { "inputSchema", { { "type", "object" } } } };
}

std::vector<std::string> names_of(std::vector<Json> const& tools)
{
    std::vector<std::string> names;
    for (auto const& tool : tools)
        names.push_back(tool.value("name", ""));
    return names;
}

// `reply`, its JSON-RPC answer (if it is one) addressed to `request`.
McpReply addressed(McpReply reply, Json const& request)
{
    auto answer = Json::parse(reply.body, nullptr, false);
    if (answer.is_object() && answer.contains("id") && request.is_object()) {
        answer["id"] = request["id"];
        reply.body = answer.dump();
    }
    return reply;
}

class Probe : public ::testing::Test {
protected:
    template<typename T>
    T run(Task<T> task)
    {
        return asio::co_spawn(shared::async::serialised(runtime.executor()), std::move(task), asio::use_future).get();
    }

    // What the client itself says when `method` gets `reply`, on a server of its own.
    std::string client_text(std::string method, McpReply reply)
    {
        FakeMcpServer server({ .tools = { tool("check_environment") } });
        server.script(method, [reply](Json const& request) { return addressed(reply, request); });
        auto failure = run([](std::string endpoint, std::string method, remote::Settings settings) -> Task<std::string> {
            auto session = co_await remote::initialize(std::move(endpoint), std::nullopt, settings);
            if (!session)
                co_return session.error().message;
            std::string text = "no failure";
            if (method == "tools/list") {
                if (auto listed = co_await remote::list_tools(*session); !listed)
                    text = listed.error().message;
            } else if (auto called = co_await remote::call_tool(*session, "check_environment", Json::object()); !called) {
                text = called.error().message;
            }
            co_await remote::close_session(*session);
            co_return text;
        }(server.url(), method, settings));
        return failure;
    }

    shared::async::Runtime runtime { 2 };
    remote::Settings settings { .connect_timeout = 1s, .exchange_timeout = 2s, .close_timeout = 1s };
};

TEST_F(Probe, a_listing_gives_every_page_in_server_order_and_closes_the_session)
{
    FakeMcpServer server({ .tools = { tool("c"), tool("a"), tool("b") }, .page_size = 2 });
    auto tools = run(catalog::probe_endpoint(server.url(), "secret", false, settings));
    ASSERT_TRUE(tools.has_value()) << tools.error().message;
    EXPECT_THAT(names_of(*tools), ElementsAre("c", "a", "b"));
    EXPECT_EQ(server.count("tools/list"), 2u);
    auto const requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().authorization, "Bearer secret");
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_EQ(requests.back().session_id, "fake-session");
    EXPECT_EQ(server.count("DELETE"), 1u);
}

TEST_F(Probe, a_failed_listing_still_closes_the_session)
{
    struct Case {
        std::string name;
        McpReply reply;
    };
    Case const cases[] = {
        { "an HTTP error", McpReply { .status = 500, .body = "broken" } },
        { "a JSON-RPC error", McpReply::error(2, -32603, "listing failed") },
        { "a result without tools", McpReply::result(2, Json { { "items", Json::array() } }) },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        FakeMcpServer server({ .tools = { tool("a") } });
        server.script("tools/list", [reply = test.reply](Json const& request) { return addressed(reply, request); });
        auto listed = run(catalog::list_http_tools(server.url(), std::nullopt, settings));
        EXPECT_THAT(listed, ErrorMessage(client_text("tools/list", test.reply)));
        EXPECT_EQ(server.count("DELETE"), 1u);
        EXPECT_EQ(server.requests().back().session_id, "fake-session");
    }
}

TEST_F(Probe, an_unreachable_server_gives_the_clients_text_and_opens_nothing)
{
    std::string closed_endpoint;
    {
        FakeMcpServer gone;
        closed_endpoint = gone.url();
    }
    auto refused = run(catalog::probe_endpoint(closed_endpoint, std::nullopt, false, settings));
    auto direct = run([](std::string endpoint, remote::Settings settings) -> Task<std::string> {
        auto session = co_await remote::initialize(std::move(endpoint), std::nullopt, std::move(settings));
        co_return session ? "opened" : session.error().message;
    }(closed_endpoint, settings));
    EXPECT_THAT(refused, ErrorMessage(direct));
    EXPECT_EQ(direct, "Could not connect to the MCP server");

    // A server that does not answer the handshake in time: the client's time-out, and nothing listed or closed.
    FakeMcpServer slow({ .tools = { tool("a") } });
    slow.script("initialize", [](Json const& request) {
        auto reply = McpReply::result(request["id"], Json { { "protocolVersion", "2025-11-25" } });
        reply.delay = 3s;
        return reply;
    });
    auto short_settings = settings;
    short_settings.exchange_timeout = 300ms;
    auto timed_out = run(catalog::probe_endpoint(slow.url(), std::nullopt, false, short_settings));
    EXPECT_THAT(timed_out, ErrorMessage(::testing::HasSubstr("timed out")));
    EXPECT_EQ(slow.count("tools/list"), 0u);
    EXPECT_EQ(slow.count("DELETE"), 0u);
}

TEST_F(Probe, a_private_endpoint_is_checked_before_any_traffic)
{
    FakeMcpServer server({ .tls = true, .tools = { tool("a") } });
    auto plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp";
    EXPECT_THAT(run(catalog::probe_endpoint(plain, std::nullopt, true, settings)), ErrorMessage("A private MCP service URL must use HTTPS"));
    EXPECT_THAT(run(catalog::probe_endpoint("https://", std::nullopt, true, settings)), ErrorMessage("Invalid MCP endpoint URL"));
    EXPECT_THAT(server.requests(), IsEmpty());

    // Accepted, the probe goes to the whole address, not to the origin the store would keep.
    auto trusted = settings;
    trusted.ca_file = server.ca_file();
    auto tools = run(catalog::probe_endpoint(server.url("/tools/mcp?team=7"), std::nullopt, true, trusted));
    ASSERT_TRUE(tools.has_value()) << tools.error().message;
    EXPECT_THAT(names_of(*tools), ElementsAre("a"));
    EXPECT_EQ(server.requests().front().target, "/tools/mcp?team=7");
}

Json environment_report()
{
    return Json { { "success", true }, { "environment", { { "mpvAvailable", true }, { "neteaseCliInstalled", false } } },
        { "auth", { { "success", true } } } };
}

// A user's own NetEase server: two playback tools, one other, and the environment check.
FakeMcpServer::Options music_server()
{
    return { .tools = { tool("play_song"), tool("login"), tool("next_song"), tool("check_environment") } };
}

TEST_F(Probe, a_music_server_gives_its_playback_tools_and_environment)
{
    FakeMcpServer server(music_server());
    server.set_call_handler([](std::string const& name, Json const&) {
        if (name != "check_environment")
            return Json { { "isError", true } };
        return Json { { "content", { { { "type", "text" }, { "text", "Environment:" } }, { { "type", "text" }, { "text", environment_report().dump() } } } } };
    });
    auto probe = run(store::probe_music_endpoint(server.url(), "secret", settings));
    ASSERT_TRUE(probe.has_value()) << probe.error().message;
    EXPECT_EQ(probe->to_json().dump(), fmt::format(R"({{"tools":[{},{}],"playback":{{"mpvAvailable":true,"neteaseCliInstalled":false,"loggedIn":true}}}})",
                                           tool("play_song").dump(), tool("next_song").dump()));
    ASSERT_EQ(server.count("tools/call"), 1u);
    for (auto const& request : server.requests()) {
        if (request.rpc_method == "tools/call")
            EXPECT_EQ(Json::parse(request.body)["params"], Json({ { "name", "check_environment" }, { "arguments", Json::object() } }));
    }
    EXPECT_EQ(server.requests().back().method, "DELETE");
    EXPECT_EQ(server.count("DELETE"), 1u);
}

TEST_F(Probe, every_music_probe_failure_after_the_handshake_closes_the_session)
{
    struct Case {
        std::string name;
        std::vector<Json> tools;
        std::optional<std::pair<std::string, McpReply>> script;
        Json call_result; // the check's result when no script answers it
        std::string expected; // empty: the client's own text for the scripted reply
    };
    auto const all = music_server().tools;
    Case const cases[] = {
        { "no environment check", { tool("play_song"), tool("stop") }, std::nullopt, {}, "NetEase Music environment check is unavailable" },
        { "the listing fails", all, std::pair { std::string("tools/list"), McpReply { .status = 503 } }, {}, "" },
        { "the check's call fails", all, std::pair { std::string("tools/call"), McpReply { .status = 500, .body = "no" } }, {}, "" },
        { "the check reports an error", all, std::nullopt, Json { { "isError", true }, { "structuredContent", environment_report() } },
            "Invalid NetEase Music environment response" },
        { "the check's report is not JSON", all, std::nullopt, Json { { "content", { { { "type", "text" }, { "text", "ok" } } } } },
            "Invalid NetEase Music environment response" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        FakeMcpServer server({ .tools = test.tools });
        server.set_call_handler([result = test.call_result](std::string const&, Json const&) { return result; });
        auto expected = test.expected;
        if (test.script) {
            server.script(test.script->first, [reply = test.script->second](Json const&) { return reply; });
            expected = client_text(test.script->first, test.script->second);
        }
        EXPECT_THAT(run(store::probe_music_endpoint(server.url(), std::nullopt, settings)), ErrorMessage(expected));
        EXPECT_EQ(server.count("DELETE"), 1u);
        EXPECT_EQ(server.requests().back().method, "DELETE");
    }
}

TEST_F(Probe, only_a_server_on_this_computer_is_probed)
{
    // Every other address would go through this proxy, so a request that left early would show up here.
    FakeMcpServer proxy(music_server());
    auto environment = std::make_shared<shared::env::MapEnvironment>();
    environment->set("HTTP_PROXY", proxy.url(""));
    environment->set("http_proxy", proxy.url(""));
    settings.environment = environment;

    std::pair<std::string, std::string> const refused[] = {
        { "http://192.168.1.5:18789/mcp", "NetEase Music requires a loopback MCP endpoint" },
        { "http://127.0.0.2:18789/mcp", "NetEase Music requires a loopback MCP endpoint" },
        { "http://lumivox-desktop.local:18789/mcp", "NetEase Music requires a loopback MCP endpoint" },
        { "http://localhost.example:18789/mcp", "NetEase Music requires a loopback MCP endpoint" },
        { "localhost:18789/mcp", "NetEase Music requires a loopback MCP endpoint" }, // a scheme "localhost", no host
        { "127.0.0.1:18789/mcp", "Invalid MCP endpoint URL" },
        { "music", "Invalid MCP endpoint URL" },
        { "http://[::1:18789/mcp", "Invalid MCP endpoint URL" },
        { "", "Invalid MCP endpoint URL" },
    };
    for (auto const& [endpoint, text] : refused) {
        SCOPED_TRACE(endpoint);
        EXPECT_THAT(run(store::probe_music_endpoint(endpoint, std::nullopt, settings)), ErrorMessage(text));
    }
    EXPECT_THAT(proxy.requests(), IsEmpty());

    // The host names of this computer are accepted however they are written.
    FakeMcpServer server(music_server());
    server.set_call_handler([](std::string const&, Json const&) { return Json { { "structuredContent", environment_report() } }; });
    for (auto host : { "localhost", "LocalHost", "127.0.0.1" }) {
        SCOPED_TRACE(host);
        auto probe = run(store::probe_music_endpoint(fmt::format("http://{}:{}/mcp", host, server.port()), std::nullopt, settings));
        ASSERT_TRUE(probe.has_value()) << probe.error().message;
        EXPECT_THAT(names_of(probe->tools), ElementsAre("play_song", "next_song"));
    }
    EXPECT_THAT(proxy.requests(), IsEmpty());
}

// The page's command, with the hub's client settings.
class ProbeNeteaseCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        state = std::make_shared<LocalMcpState>(app.runtime().executor(),
            LocalMcpContext { .keychain = std::make_shared<platform::keychain::FakeKeychain>(),
                .upstream = { .connect_timeout = 1s, .exchange_timeout = 1500ms, .close_timeout = 1s } });
        app.manage(state);
        server.set_call_handler([](std::string const&, Json const&) { return Json { { "structuredContent", environment_report() } }; });
    }

    shell::Reply call(Json arguments)
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(lib::invoke_handler(shell::Call(app, "local_mcp_probe_netease", std::move(arguments),
            [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        if (reply.wait_for(20s) != std::future_status::ready)
            return { shell::Outcome::Rejected, "no answer" };
        return reply.get();
    }

    kestrin::testing::TempDir data;
    shell::testing::FakeApp app { shell::testing::FakeApp::Options { .app_data_dir = data.path() } };
    std::shared_ptr<LocalMcpState> state;
    FakeMcpServer server { music_server() };
};

TEST_F(ProbeNeteaseCommand, answers_the_probe_and_stores_nothing)
{
    auto probed = call({ { "endpoint", server.url() }, { "token", "tok" } });
    ASSERT_EQ(probed.outcome, shell::Outcome::Resolved) << probed.json;
    auto const value = Json::parse(probed.json);
    EXPECT_THAT(names_of(value["tools"].get<std::vector<Json>>()), ElementsAre("play_song", "next_song"));
    EXPECT_EQ(probed.json.substr(probed.json.find(R"("playback")")), R"("playback":{"mpvAvailable":true,"neteaseCliInstalled":false,"loggedIn":true}})");
    EXPECT_EQ(server.requests().front().authorization, "Bearer tok");
    EXPECT_EQ(server.count("DELETE"), 1u);
    EXPECT_FALSE(std::filesystem::exists(data / "local-mcp.json"));

    auto without_token = call({ { "endpoint", server.url() }, { "token", nullptr } });
    EXPECT_EQ(without_token.outcome, shell::Outcome::Resolved) << without_token.json;
}

TEST_F(ProbeNeteaseCommand, refusals_and_the_hubs_time_limits)
{
    auto lan = call({ { "endpoint", "http://192.168.1.5:18789/mcp" } });
    EXPECT_EQ(lan.outcome, shell::Outcome::Rejected);
    EXPECT_EQ(lan.json, R"("NetEase Music requires a loopback MCP endpoint")");
    auto missing = call(Json::object());
    EXPECT_EQ(missing.outcome, shell::Outcome::Rejected);
    EXPECT_THAT(missing.json, ::testing::HasSubstr("endpoint"));
    EXPECT_THAT(server.requests(), IsEmpty());

    // The hub's shorter exchange limit applies, not the client's default of ten seconds.
    server.set_delay(8s);
    auto const started = std::chrono::steady_clock::now();
    auto slow = call({ { "endpoint", server.url() } });
    EXPECT_EQ(slow.outcome, shell::Outcome::Rejected);
    EXPECT_THAT(slow.json, ::testing::HasSubstr("timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
}

}
}
