// Tool calls on remote MCP servers: one session per call closed whatever the call gave, what is sent, how the
// server's result is passed on and coded, and the refusals before any traffic.

#include "modules/local_mcp/calls/invoke.h"

#include "modules/local_mcp/store/credentials.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "support/test_support.h"
#include "support_mcp/mcp_server.h"

#include <boost/asio/use_future.hpp>

namespace kestrin::modules::local_mcp {

using calls::InvokeOutcome;
using store::Connection;
using store::LocalMcpContext;
using store::LocalMcpState;
using store::Provider;

namespace {

using namespace std::chrono_literals;
using kestrin::testing::FakeMcpServer;
using kestrin::testing::McpReply;
using kestrin::testing::McpRequest;
using shared::json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace asio = shared::async::asio;

std::string const kId = "3e9f1a2b-7c4d-4e5f-9a8b-1c2d3e4f5a6b";

Json text_content(std::string text)
{
    return Json::array({ { { "type", "text" }, { "text", std::move(text) } } });
}

// A remote server, a connection to it and the hub state that calls it.
struct Remote {
    Remote()
    {
        remote::Settings settings;
        settings.exchange_timeout = 1s;
        state = std::make_shared<LocalMcpState>(runtime.executor(), LocalMcpContext { .keychain = keychain, .upstream = settings });
        connection.id = kId;
        connection.name = "Remote";
        connection.endpoint = server.url();
        connection.enabled = true;
        connection.provider = Provider::Http;
    }

    InvokeOutcome call(std::string tool, Json arguments)
    {
        auto task = calls::execute_tool(std::make_shared<Connection const>(connection), std::move(tool), std::move(arguments), nullptr, state);
        return asio::co_spawn(shared::async::serialised(runtime.executor()), std::move(task), asio::use_future).get();
    }

    // The requests so far by JSON-RPC method, "DELETE" for the session's end.
    std::vector<std::string> exchange() const
    {
        std::vector<std::string> seen;
        for (auto const& request : server.requests())
            seen.push_back(request.method == "DELETE" ? "DELETE" : request.rpc_method);
        return seen;
    }
    Json sent_call() const
    {
        for (auto const& request : server.requests()) {
            if (request.rpc_method == "tools/call")
                return Json::parse(request.body);
        }
        return nullptr;
    }

    FakeMcpServer server;
    Connection connection;
    std::shared_ptr<platform::keychain::FakeKeychain> keychain = std::make_shared<platform::keychain::FakeKeychain>();
    shared::async::Runtime runtime { 2 };
    std::shared_ptr<LocalMcpState> state;
};

std::vector<std::string> const kWholeSession = { "initialize", "notifications/initialized", "tools/call", "DELETE" };

TEST(ExecuteHttp, arguments_reach_the_server_as_an_object_and_the_session_is_closed)
{
    Remote remote;
    struct Case {
        char const* name;
        Json arguments;
        Json sent;
    };
    Case const cases[] = {
        { "null", nullptr, Json::object() },
        { "an object", Json { { "q", "weather" }, { "days", 3 } }, Json { { "q", "weather" }, { "days", 3 } } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        remote.server.clear_requests();
        auto outcome = remote.call("forecast", test.arguments);
        EXPECT_TRUE(outcome.success);
        EXPECT_EQ(outcome.provider, "http");
        EXPECT_EQ(outcome.tool, "forecast");
        EXPECT_EQ(outcome.result, (Json { { "content", text_content("forecast " + shared::json::dump_compact(test.sent)) } }));
        EXPECT_EQ(remote.sent_call()["params"], (Json { { "arguments", test.sent }, { "name", "forecast" } }));
        EXPECT_EQ(remote.exchange(), kWholeSession);
        auto requests = remote.server.requests();
        EXPECT_EQ(requests.back().session_id, "fake-session");
        EXPECT_EQ(requests.back().authorization, std::nullopt);
    }

    // A stored token travels as the bearer credential.
    ASSERT_TRUE(store::credential(remote.keychain, kId)->set("s3cret").has_value());
    remote.connection.has_token = true;
    remote.server.clear_requests();
    EXPECT_TRUE(remote.call("forecast", nullptr).success);
    for (auto const& request : remote.server.requests())
        EXPECT_EQ(request.authorization, "Bearer s3cret");
}

TEST(ExecuteHttp, a_result_flagged_as_an_error_is_passed_on_with_its_code)
{
    Remote remote;
    struct Case {
        char const* name;
        Json result;
        std::optional<std::string> code; // nothing: a success
    };
    Case const cases[] = {
        { "a JSON error text", { { "isError", true }, { "content", text_content(R"({"error":"quota"})") } }, "quota" },
        { "a plain text", { { "isError", true }, { "content", text_content("quota exceeded") } }, "upstream_tool_error" },
        { "the error in a later item",
            { { "isError", true }, { "content", Json::array({ { { "type", "image" } }, { { "type", "text" }, { "text", "[1]" } },
                                                    { { "type", "text" }, { "text", R"({"error":""})" } } }) } },
            "" },
        { "no content", { { "isError", true } }, "upstream_tool_error" },
        { "isError false", { { "isError", false }, { "content", text_content(R"({"error":"quota"})") } }, std::nullopt },
        { "isError as text", { { "isError", "true" }, { "content", text_content("x") } }, std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        remote.server.set_call_handler([&](std::string const&, Json const&) { return test.result; });
        auto outcome = remote.call("book", Json::object());
        EXPECT_EQ(outcome.result, test.result);
        EXPECT_EQ(outcome.success, !test.code);
        EXPECT_EQ(outcome.error_code, test.code);
        EXPECT_EQ(outcome.reason, test.code ? std::optional<std::string>("upstream returned isError=true") : std::nullopt);
    }
}

TEST(ExecuteHttp, failures_before_and_during_the_call)
{
    struct Case {
        char const* name;
        std::function<void(Remote&)> arrange;
        std::string code;
        std::string reason;
        std::vector<std::string> exchange;
    };
    auto const broken_call = [](McpReply reply) {
        return [reply](Remote& remote) { remote.server.script("tools/call", [reply](Json const&) { return reply; }); };
    };
    Case const cases[] = {
        { "the call answers 500", broken_call(McpReply { .status = 500, .body = "oops" }), "desktop_mcp_outcome_unknown",
            "upstream call failed or timed out", kWholeSession },
        { "the call times out", broken_call(McpReply { .body = "{}", .delay = 2s }), "desktop_mcp_outcome_unknown",
            "upstream call failed or timed out", kWholeSession },
        { "the call is rejected", [](Remote& remote) {
             remote.server.script("tools/call", [](Json const& request) { return McpReply::error(request["id"], -32602, "bad"); });
         },
            "desktop_mcp_outcome_unknown", "upstream call failed or timed out", kWholeSession },
        { "an old protocol", [](Remote& remote) { remote.server.set_protocol_version("2024-11-05"); }, "desktop_mcp_unavailable",
            "upstream connection failed", { "initialize" } },
        { "no token stored", [](Remote& remote) { remote.connection.has_token = true; }, "desktop_mcp_unavailable",
            "upstream endpoint credentials unavailable", {} },
        { "no keychain", [](Remote& remote) {
             remote.connection.has_token = true;
             remote.keychain->set_unavailable(true);
         },
            "desktop_mcp_unavailable", "upstream endpoint credentials unavailable", {} },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        Remote fresh;
        test.arrange(fresh);
        auto outcome = fresh.call("book", Json { { "room", 4 } });
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.error_code, test.code);
        EXPECT_EQ(outcome.reason, test.reason);
        EXPECT_EQ(outcome.result["content"][0]["text"], shared::json::dump_compact(Json { { "error", test.code } }));
        EXPECT_EQ(fresh.exchange(), test.exchange);
        auto requests = fresh.server.requests();
        if (!requests.empty() && requests.back().method == "DELETE")
            EXPECT_EQ(requests.back().session_id, "fake-session");
    }
}

TEST(ExecuteHttp, arguments_that_are_not_an_object_are_refused_without_traffic)
{
    Remote remote;
    for (Json arguments : { Json("abc"), Json::array({ 1 }), Json(5), Json(false) }) {
        SCOPED_TRACE(arguments.dump());
        auto outcome = remote.call("book", arguments);
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.error_code, "invalid_arguments");
        EXPECT_EQ(outcome.reason, "tool arguments must be a JSON object");
        EXPECT_EQ(outcome.result["isError"], true);
    }
    EXPECT_THAT(remote.server.requests(), IsEmpty());
}

}
}
