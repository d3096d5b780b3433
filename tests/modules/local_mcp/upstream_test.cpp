#include "modules/local_mcp/upstream.h"

#include "support/test_support.h"
#include "support_http/http_fixture.h"
#include "support_mcp/mcp_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

namespace kestrin::modules::local_mcp::upstream {
namespace {

namespace asio = shared::async::asio;
using kestrin::testing::FakeMcpServer;
using kestrin::testing::McpReply;
using kestrin::testing::McpRequest;
using shared::async::Task;
using shared::json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

// What one operation gave: the failure text, or its value.
struct Outcome {
    std::optional<std::string> error;
    Json value;
};

Json tool(std::string name)
{
    return Json { { "name", std::move(name) }, { "description", "A tool" }, { "inputSchema", { { "type", "object" } } } };
}

enum class Operation { Initialize, List, Call };

// Opens a session, runs the operation on it and closes it, as the callers do.
Task<Outcome> run_operation(std::string endpoint, std::optional<std::string> token, Settings settings, Operation operation,
    std::string tool_name, Json arguments)
{
    auto opened = co_await initialize(std::move(endpoint), std::move(token), std::move(settings));
    if (!opened)
        co_return Outcome { opened.error().message, {} };
    Outcome outcome;
    if (operation == Operation::Initialize) {
        outcome.value = Json { { "session", opened->session_id() ? Json(*opened->session_id()) : Json() },
            { "version", opened->protocol_version() ? Json(*opened->protocol_version()) : Json() } };
    } else if (operation == Operation::List) {
        auto listed = co_await list_tools(*opened);
        if (listed)
            outcome.value = Json(*listed);
        else
            outcome.error = listed.error().message;
    } else {
        auto called = co_await call_tool(*opened, std::move(tool_name), std::move(arguments));
        if (called)
            outcome.value = std::move(*called);
        else
            outcome.error = called.error().message;
    }
    co_await close_session(*opened);
    co_return outcome;
}

MATCHER_P(Fails, text, "fails with the text")
{
    if (!arg.error) {
        *result_listener << "succeeded with " << arg.value.dump();
        return false;
    }
    return ::testing::ExplainMatchResult(text, *arg.error, result_listener);
}

MATCHER_P(Gives, value, "succeeds with the value")
{
    if (arg.error) {
        *result_listener << "failed with " << *arg.error;
        return false;
    }
    return ::testing::ExplainMatchResult(value, arg.value, result_listener);
}

class Upstream : public ::testing::Test {
protected:
    Outcome run(std::string endpoint, Operation operation, std::optional<std::string> token = {}, std::string tool_name = "echo",
        Json arguments = Json::object())
    {
        return asio::co_spawn(m_runtime.executor(),
            run_operation(std::move(endpoint), std::move(token), settings, operation, std::move(tool_name), std::move(arguments)),
            asio::use_future)
            .get();
    }
    Outcome list(std::string endpoint) { return run(std::move(endpoint), Operation::List); }
    Outcome call(std::string endpoint, std::string name, Json arguments)
    {
        return run(std::move(endpoint), Operation::Call, {}, std::move(name), std::move(arguments));
    }

    static std::vector<std::string> methods(std::vector<McpRequest> const& requests)
    {
        std::vector<std::string> names;
        for (auto const& request : requests)
            names.push_back(request.method == "DELETE" ? "DELETE" : request.rpc_method);
        return names;
    }

    Settings settings;
    shared::async::Runtime m_runtime { 2 };
};

TEST_F(Upstream, a_session_lists_and_calls_with_the_negotiated_headers_and_ends_with_a_delete)
{
    FakeMcpServer server;
    server.set_tools({ tool("echo"), tool("other") });

    auto listed = run(server.url(), Operation::List, "secret-token");
    ASSERT_THAT(listed, Gives(Json::array({ tool("echo"), tool("other") })));
    auto requests = server.requests();
    ASSERT_THAT(methods(requests), ElementsAre("initialize", "notifications/initialized", "tools/list", "DELETE"));
    EXPECT_EQ(requests[0].body,
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"Lumivox Desktop","version":"0.3.4"},"protocolVersion":"2025-11-25"}})");
    EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(requests[2].body, R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    for (auto const& request : requests) {
        EXPECT_EQ(request.target, "/mcp");
        EXPECT_THAT(request.authorization, Optional(std::string("Bearer secret-token")));
    }
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(requests[index].method, "POST");
        EXPECT_THAT(requests[index].content_type, Optional(std::string("application/json")));
        EXPECT_THAT(requests[index].accept, Optional(std::string("application/json, text/event-stream")));
    }
    // The session's headers go out once known: never on initialize, on everything after it.
    EXPECT_EQ(requests[0].session_id, std::nullopt);
    EXPECT_EQ(requests[0].protocol_version, std::nullopt);
    for (std::size_t index = 1; index < 4; ++index) {
        EXPECT_THAT(requests[index].session_id, Optional(std::string("fake-session")));
        EXPECT_THAT(requests[index].protocol_version, Optional(std::string("2025-11-25")));
    }

    server.clear_requests();
    auto called = call(server.url(), "echo", Json { { "text", "hi" } });
    ASSERT_THAT(called, Gives(Json { { "content", Json::array({ { { "type", "text" }, { "text", R"(echo {"text":"hi"})" } } }) } }));
    requests = server.requests();
    ASSERT_THAT(methods(requests), ElementsAre("initialize", "notifications/initialized", "tools/call", "DELETE"));
    EXPECT_EQ(requests[2].body, R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"hi"},"name":"echo"}})");
}

TEST_F(Upstream, request_ids_grow_by_one_per_request)
{
    FakeMcpServer::Options options;
    options.tools = { tool("a"), tool("b"), tool("c") };
    options.page_size = 1;
    FakeMcpServer server(options);

    ASSERT_THAT(list(server.url()), Gives(Json::array({ tool("a"), tool("b"), tool("c") })));
    std::vector<Json> ids;
    for (auto const& request : server.requests()) {
        if (request.rpc_method == "tools/list")
            ids.push_back(Json::parse(request.body)["id"]);
    }
    EXPECT_THAT(ids, ElementsAre(Json(2), Json(3), Json(4)));
}

TEST_F(Upstream, a_session_without_an_id_sends_no_delete)
{
    FakeMcpServer::Options options;
    options.session_id = "";
    FakeMcpServer server(options);

    ASSERT_THAT(run(server.url(), Operation::Initialize), Gives(Json { { "session", nullptr }, { "version", "2025-11-25" } }));
    EXPECT_THAT(methods(server.requests()), ElementsAre("initialize", "notifications/initialized"));
    EXPECT_EQ(server.requests()[1].session_id, std::nullopt);
}

TEST_F(Upstream, https_reaches_a_server_whose_certificate_is_trusted_and_no_other)
{
    FakeMcpServer::Options options;
    options.tls = true;
    options.tools = { tool("echo") };
    FakeMcpServer server(options);

    EXPECT_THAT(list(server.url()), Fails("Could not connect to the MCP server"));
    EXPECT_THAT(server.requests(), IsEmpty());

    settings.ca_file = server.ca_file();
    EXPECT_THAT(list(server.url()), Gives(Json::array({ tool("echo") })));
    EXPECT_THAT(methods(server.requests()), ElementsAre("initialize", "notifications/initialized", "tools/list", "DELETE"));

    settings.ca_file = server.ca_file().parent_path() / "missing.pem";
    EXPECT_THAT(list(server.url()), Fails("Could not initialize the MCP HTTP client"));
}

TEST_F(Upstream, endpoints_and_tokens_that_cannot_be_used_are_refused_before_any_traffic)
{
    FakeMcpServer server;
    auto const authority = fmt::format("127.0.0.1:{}", server.port());
    struct Case {
        std::string endpoint;
        std::optional<std::string> token;
        std::string error;
    };
    Case const cases[] = {
        { "not a url", {}, "Invalid MCP endpoint URL" },
        { "http://", {}, "Invalid MCP endpoint URL" },
        { "ftp://" + authority + "/mcp", {}, "MCP endpoint must be an HTTP(S) URL without user information or a fragment" },
        { "mailto:someone@example.com", {}, "MCP endpoint must be an HTTP(S) URL without user information or a fragment" },
        { "http://user@" + authority + "/mcp", {}, "MCP endpoint must be an HTTP(S) URL without user information or a fragment" },
        { "http://:password@" + authority + "/mcp", {}, "MCP endpoint must be an HTTP(S) URL without user information or a fragment" },
        { "http://" + authority + "/mcp#part", {}, "MCP endpoint must be an HTTP(S) URL without user information or a fragment" },
        { "http://" + authority + "/mcp#", {}, "MCP endpoint must be an HTTP(S) URL without user information or a fragment" },
        { "http://" + authority + "/mcp", "line\nbreak", "Invalid MCP bearer token" },
        { "http://" + authority + "/mcp", std::string("nul\0byte", 8), "Invalid MCP bearer token" },
    };
    for (auto const& entry : cases)
        EXPECT_THAT(run(entry.endpoint, Operation::Initialize, entry.token), Fails(entry.error)) << entry.endpoint;
    EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(Upstream, an_empty_token_sends_no_authorization)
{
    FakeMcpServer server;
    ASSERT_THAT(run(server.url(), Operation::Initialize, ""), Gives(::testing::_));
    auto const requests = server.requests();
    ASSERT_THAT(methods(requests), ElementsAre("initialize", "notifications/initialized", "DELETE"));
    for (auto const& request : requests)
        EXPECT_EQ(request.authorization, std::nullopt);
}

TEST_F(Upstream, protocol_versions_outside_the_accepted_three_are_refused_without_a_delete)
{
    struct Case {
        Json version;
        std::string outcome;
    };
    Case const cases[] = {
        { "2025-03-26", "" },
        { "2025-06-18", "" },
        { "2024-11-05", "Unsupported MCP protocol version" },
        { "2025-11-25 ", "Unsupported MCP protocol version" },
        { 20251125, "MCP server did not provide a protocol version" },
        { nullptr, "MCP server did not provide a protocol version" },
    };
    for (auto const& entry : cases) {
        FakeMcpServer server;
        server.script("initialize", [&](Json const& request) {
            Json result = { { "capabilities", Json::object() } };
            if (!entry.version.is_null())
                result["protocolVersion"] = entry.version;
            auto reply = McpReply::result(request["id"], result);
            reply.headers.emplace_back("mcp-session-id", "s-1");
            return reply;
        });
        auto const outcome = run(server.url(), Operation::Initialize);
        if (entry.outcome.empty()) {
            EXPECT_THAT(outcome, Gives(Json { { "session", "s-1" }, { "version", entry.version } })) << entry.version;
            EXPECT_EQ(server.requests().back().protocol_version, entry.version.get<std::string>());
            continue;
        }
        EXPECT_THAT(outcome, Fails(entry.outcome)) << entry.version;
        EXPECT_THAT(methods(server.requests()), ElementsAre("initialize")) << entry.version;
    }
}

TEST_F(Upstream, a_failed_notification_closes_the_session_it_opened)
{
    FakeMcpServer server;
    server.set_session_id("session-42");
    server.script("notifications/initialized", [](Json const&) { return McpReply { .status = 500, .content_type = "" }; });

    EXPECT_THAT(run(server.url(), Operation::Initialize), Fails("MCP server returned HTTP 500"));
    auto const requests = server.requests();
    ASSERT_THAT(methods(requests), ElementsAre("initialize", "notifications/initialized", "DELETE"));
    EXPECT_THAT(requests[2].session_id, Optional(std::string("session-42")));
    EXPECT_THAT(requests[2].protocol_version, Optional(std::string("2025-11-25")));
}

TEST_F(Upstream, a_redirect_is_an_answer_and_the_token_stays_behind)
{
    FakeMcpServer target;
    FakeMcpServer server;
    server.script("initialize", [&](Json const&) {
        return McpReply { .status = 302, .content_type = "", .headers = { { "Location", target.url() } } };
    });

    EXPECT_THAT(run(server.url(), Operation::Initialize, "secret"), Fails("MCP server returned HTTP 302"));
    EXPECT_THAT(methods(server.requests()), ElementsAre("initialize"));
    EXPECT_THAT(target.requests(), IsEmpty());
}

}
}
