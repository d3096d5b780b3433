#include "modules/local_mcp/remote/upstream.h"

#include "support/test_support.h"
#include "support_http/http_fixture.h"
#include "support_mcp/mcp_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

namespace kestrin::modules::local_mcp::remote {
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

// A JSON-RPC answer to request 2 whose result holds arrays nested `depth` deep.
std::string deeply_nested_answer(std::size_t depth)
{
    return R"({"jsonrpc":"2.0","id":2,"result":{"ok":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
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

void PrintTo(Outcome const& outcome, std::ostream* out)
{
    *out << (outcome.error ? "failure: " + *outcome.error : "value: " + outcome.value.dump());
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
        return asio::co_spawn(shared::async::serialised(m_runtime.executor()),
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

// The answer to the first request after initialize (id 2) as a tools/list result.
std::string list_answer(std::string_view id = "2")
{
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"tools":[{{"name":"found","inputSchema":{{}}}}]}}}})", id);
}

TEST_F(Upstream, event_streams_are_read_line_by_line_however_their_bytes_arrive)
{
    auto const answer = list_answer();
    struct Case {
        std::string name;
        std::string stream;
        std::string outcome; // empty: the answer is found
    };
    Case const cases[] = {
        { "answer alone", "data: " + answer + "\n\n", "" },
        { "after a notification and another id",
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
            "id: 7\ndata:" + list_answer("1") + "\n\n: a comment\nretry: 10\ndata: [1,2]\n\ndata: " + answer + "\n\n",
            "" },
        { "data without the space", "data:" + answer + "\n\n", "" },
        { "after a priming event", "id: 91d5c0de-8e1f-4c3b-9a0e-2f4b6d8a1c3e\ndata: \n\nevent: message\nid: 5e0b\ndata: " + answer + "\n\n", "" },
        { "after a priming event without the space, in CR LF lines", "id: 1\r\ndata:\r\n\r\ndata: " + answer + "\r\n\r\n", "" },
        { "lines ended by CR LF", "event: message\r\ndata: " + answer + "\r\n\r\n", "" },
        { "data split over lines", "data: {\"jsonrpc\":\"2.0\",\ndata:\"id\":2,\"result\":{\"tools\":[]}}\n\n", "" },
        // A CR LF taken for two line ends would close the event after its first half.
        { "data split over CR LF lines", "data: {\"jsonrpc\":\"2.0\",\r\ndata:\"id\":2,\"result\":{\"tools\":[]}}\r\n\r\n", "" },
        { "lines ended by a lone CR", "event: message\rdata: " + answer + "\r\r", "" },
        { "line ends of every kind", ": hello\r\n\ndata: " + list_answer("1") + "\r\rid: 3\ndata: " + answer + "\r\n\r", "" },
        { "after a byte-order mark", "\xEF\xBB\xBF" "data: " + answer + "\n\n", "" },
        { "an id that is not the integer", "data: " + list_answer("2.0") + "\n\ndata: " + list_answer("\"2\"") + "\n\n",
            "MCP event stream ended without a response" },
        { "ends without the answer", "data: " + list_answer("3") + "\n\n", "MCP event stream ended without a response" },
        { "the answer never closed", "data: " + answer + "\n", "MCP event stream ended without a response" },
        { "empty", "", "MCP event stream ended without a response" },
        { "data that is no JSON", "data: {\"id\":\n\n", "Invalid MCP event" },
        { "data nested past the limit", "data: " + deeply_nested_answer(200) + "\n\n", "Invalid MCP event" },
        { "an error answer", "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32000}}\n\n", "MCP server rejected the request (error -32000)" },
    };
    for (bool byte_by_byte : { false, true }) {
        for (auto const& entry : cases) {
            FakeMcpServer server;
            server.script("tools/list", [&](Json const&) {
                McpReply reply { .content_type = "text/event-stream", .body = entry.stream };
                if (byte_by_byte)
                    reply.cut_every_byte();
                return reply;
            });
            auto const outcome = list(server.url());
            auto const label = entry.name + (byte_by_byte ? " (byte by byte)" : "");
            if (!entry.outcome.empty()) {
                EXPECT_THAT(outcome, Fails(entry.outcome)) << label;
                continue;
            }
            auto const expected = entry.name.starts_with("data split over") ? Json::array() : Json::array({ { { "name", "found" }, { "inputSchema", Json::object() } } });
            EXPECT_THAT(outcome, Gives(expected)) << label;
        }
    }
}

TEST_F(Upstream, a_server_that_answers_every_request_with_an_event_stream_is_read_the_same)
{
    FakeMcpServer::Options options;
    options.event_stream = true;
    options.tls = true;
    options.tools = { tool("echo") };
    FakeMcpServer server(options);
    settings.ca_file = server.ca_file();

    EXPECT_THAT(list(server.url()), Gives(Json::array({ tool("echo") })));
    EXPECT_THAT(call(server.url(), "echo", Json { { "n", 1 } }),
        Gives(Json { { "content", Json::array({ { { "type", "text" }, { "text", R"(echo {"n":1})" } } }) } }));
}

TEST_F(Upstream, a_server_that_opens_every_stream_with_a_priming_event_is_read_the_same)
{
    FakeMcpServer::Options options;
    options.event_stream = true;
    options.priming_event = true;
    options.tools = { tool("echo") };
    FakeMcpServer server(options);

    EXPECT_THAT(run(server.url(), Operation::Initialize), Gives(Json { { "session", "fake-session" }, { "version", "2025-11-25" } }));
    EXPECT_THAT(list(server.url()), Gives(Json::array({ tool("echo") })));
    EXPECT_THAT(call(server.url(), "echo", Json { { "n", 1 } }),
        Gives(Json { { "content", Json::array({ { { "type", "text" }, { "text", R"(echo {"n":1})" } } }) } }));
}

// The client's answers to the server's own requests, as the server received them.
std::vector<McpRequest> answers(FakeMcpServer const& server)
{
    std::vector<McpRequest> found;
    for (auto const& request : server.requests()) {
        if (request.rpc_method == "response")
            found.push_back(request);
    }
    return found;
}

// A stream that asks the client `request` and holds the answer to request 2 back until the client has answered.
McpReply asking_stream(Json const& request, std::string const& answer)
{
    McpReply reply { .content_type = "text/event-stream" };
    reply.body = "event: message\ndata: " + shared::json::dump_compact(request) + "\n\n";
    reply.hold_at = reply.body.size();
    reply.hold_for = request["id"];
    reply.body += "event: message\ndata: " + answer + "\n\n";
    return reply;
}

TEST_F(Upstream, requests_from_the_server_in_a_calls_stream_are_answered_before_the_answer_is_read)
{
    auto const answer = R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"done"}]}})";
    Json const refused = { { "code", -32601 }, { "message", "Method not found" } };
    struct Case {
        Json request;
        Json reply; // what the client must POST back
    };
    Case const cases[] = {
        { { { "jsonrpc", "2.0" }, { "id", 0 }, { "method", "elicitation/create" }, { "params", { { "message", "Name?" } } } },
            { { "jsonrpc", "2.0" }, { "id", 0 }, { "error", refused } } },
        { { { "jsonrpc", "2.0" }, { "id", "s-1" }, { "method", "sampling/createMessage" }, { "params", Json::object() } },
            { { "jsonrpc", "2.0" }, { "id", "s-1" }, { "error", refused } } },
        // The server counts its ids on its own: one may equal ours without being the answer.
        { { { "jsonrpc", "2.0" }, { "id", 2 }, { "method", "roots/list" } }, { { "jsonrpc", "2.0" }, { "id", 2 }, { "error", refused } } },
        { { { "jsonrpc", "2.0" }, { "id", 7 }, { "method", "ping" } }, { { "jsonrpc", "2.0" }, { "id", 7 }, { "result", Json::object() } } },
    };
    for (auto const& entry : cases) {
        FakeMcpServer server;
        server.script("tools/call", [&](Json const&) { return asking_stream(entry.request, answer); });
        auto const outcome = run(server.url(), Operation::Call, "t0k", "echo", Json::object());
        EXPECT_THAT(outcome, Gives(Json { { "content", Json::array({ { { "type", "text" }, { "text", "done" } } }) } })) << entry.request;
        auto const replies = answers(server);
        ASSERT_EQ(replies.size(), 1u) << entry.request;
        EXPECT_EQ(Json::parse(replies[0].body), entry.reply);
        EXPECT_EQ(replies[0].method, "POST");
        EXPECT_THAT(replies[0].session_id, Optional(std::string("fake-session")));
        EXPECT_THAT(replies[0].protocol_version, Optional(std::string("2025-11-25")));
        EXPECT_THAT(replies[0].authorization, Optional(std::string("Bearer t0k")));
        EXPECT_THAT(replies[0].content_type, Optional(std::string("application/json")));
    }

    // Notifications are not answered.
    FakeMcpServer server;
    server.script("tools/call", [&](Json const&) {
        return McpReply::event_stream(std::string(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})") + "\n\ndata: " + answer);
    });
    EXPECT_THAT(call(server.url(), "echo", Json::object()), Gives(::testing::_));
    EXPECT_THAT(answers(server), IsEmpty());
}

TEST_F(Upstream, a_ping_in_the_initialize_stream_is_answered_in_the_session_its_head_opened)
{
    FakeMcpServer server;
    server.script("initialize", [](Json const&) {
        auto const result = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{}}})";
        auto reply = asking_stream(Json { { "jsonrpc", "2.0" }, { "id", 0 }, { "method", "ping" } }, result);
        reply.headers.emplace_back("mcp-session-id", "s-9");
        return reply;
    });
    ASSERT_THAT(run(server.url(), Operation::Initialize), Gives(Json { { "session", "s-9" }, { "version", "2025-11-25" } }));
    auto const replies = answers(server);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(Json::parse(replies[0].body), (Json { { "jsonrpc", "2.0" }, { "id", 0 }, { "result", Json::object() } }));
    EXPECT_THAT(replies[0].session_id, Optional(std::string("s-9")));
    EXPECT_EQ(replies[0].protocol_version, std::nullopt);
}

TEST_F(Upstream, an_answer_to_the_server_that_fails_ends_the_exchange_with_its_failure)
{
    Json const question = { { "jsonrpc", "2.0" }, { "id", 0 }, { "method", "elicitation/create" } };
    auto const answer = list_answer();
    struct Case {
        std::string name;
        McpReply answer_reply; // the server's reply to our answer
        std::string outcome;
    };
    Case const cases[] = {
        { "refused", McpReply { .status = 400, .content_type = "" }, "MCP server returned HTTP 400" },
        // The answer has what is left of the exchange's time, not a time of its own.
        { "never taken", McpReply { .content_type = "", .delay = std::chrono::seconds(60) }, "MCP request timed out" },
    };
    settings.exchange_timeout = std::chrono::seconds(2);
    for (auto const& entry : cases) {
        FakeMcpServer server;
        server.script("tools/list", [&](Json const&) { return asking_stream(question, answer); });
        server.script("response", [&](Json const&) { return entry.answer_reply; });
        EXPECT_THAT(list(server.url()), Fails(entry.outcome)) << entry.name;
        EXPECT_EQ(server.count("response"), 1u) << entry.name;
    }
}

TEST_F(Upstream, at_most_sixteen_requests_of_the_server_are_answered_in_one_response)
{
    std::string stream;
    for (int id = 0; id < 20; ++id)
        stream += fmt::format("data: {{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"roots/list\"}}\n\n", 100 + id);
    stream += "data: " + list_answer() + "\n\n";
    FakeMcpServer server;
    server.script("tools/list", [&](Json const&) { return McpReply { .content_type = "text/event-stream", .body = stream }; });
    EXPECT_THAT(list(server.url()), Gives(::testing::SizeIs(1)));
    EXPECT_EQ(server.count("response"), kMaxServerRequests);
}

TEST_F(Upstream, reading_stops_at_the_answer_of_a_stream_that_stays_open)
{
    FakeMcpServer server;
    server.script("tools/list", [&](Json const&) {
        // The rest of the body would take far longer than the exchange may last.
        McpReply reply { .content_type = "text/event-stream", .body = "data: " + list_answer() + "\n\n: keep-alive\n" };
        reply.cuts = { reply.body.size() - 2 };
        reply.cut_pause = std::chrono::seconds(30);
        return reply;
    });
    settings.exchange_timeout = std::chrono::seconds(5);
    EXPECT_THAT(list(server.url()), Gives(Json::array({ { { "name", "found" }, { "inputSchema", Json::object() } } })));
}

TEST_F(Upstream, the_content_type_decides_how_the_body_is_read)
{
    auto const answer = list_answer();
    struct Case {
        std::string content_type;
        std::string body;
        std::string outcome;
    };
    Case const cases[] = {
        { "application/json", answer, "" },
        { "APPLICATION/JSON; charset=UTF-8", answer, "" },
        { " application/json ;charset=utf-8", answer, "" },
        { "Text/Event-Stream; charset=utf-8", "data: " + answer + "\n\n", "" },
        { "text/plain", answer, "Unsupported MCP response content type" },
        { "application/json-seq", answer, "Unsupported MCP response content type" },
        { "", answer, "Unsupported MCP response content type" },
        { "application/json; charset=\xC3\xA9", answer, "Unsupported MCP response content type" },
    };
    for (auto const& entry : cases) {
        FakeMcpServer server;
        server.script("tools/list", [&](Json const&) { return McpReply { .content_type = entry.content_type, .body = entry.body }; });
        auto const outcome = list(server.url());
        if (entry.outcome.empty())
            EXPECT_THAT(outcome, Gives(::testing::SizeIs(1))) << entry.content_type;
        else
            EXPECT_THAT(outcome, Fails(entry.outcome)) << entry.content_type;
    }
}

TEST_F(Upstream, answers_must_match_the_request_and_carry_an_object_result)
{
    struct Case {
        std::string body;
        std::string outcome; // empty: the result {"ok":true} comes back
    };
    Case const cases[] = {
        { R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})", "" },
        { R"({"jsonrpc":"2.0","id":2,"error":{"message":"no code"},"result":{"ok":true}})", "" },
        { R"({"jsonrpc":"2.0","id":2,"error":"text","result":{"ok":true}})", "" },
        { R"({"jsonrpc":"2.0","id":2.0,"result":{"ok":true}})", "MCP response did not match the request" },
        { R"({"jsonrpc":"2.0","id":"2","result":{"ok":true}})", "MCP response did not match the request" },
        { R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})", "MCP response did not match the request" },
        { R"({"jsonrpc":"2.0","result":{"ok":true}})", "MCP response did not match the request" },
        { R"({"jsonrpc":"1.0","id":2,"result":{"ok":true}})", "MCP response did not match the request" },
        { R"({"id":2,"result":{"ok":true}})", "MCP response did not match the request" },
        { R"([{"jsonrpc":"2.0","id":2,"result":{"ok":true}}])", "MCP response did not match the request" },
        { R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad"}})", "MCP server rejected the request (error -32602)" },
        { R"({"jsonrpc":"2.0","id":2,"error":{"code":7},"result":{"ok":true}})", "MCP server rejected the request (error 7)" },
        { R"({"jsonrpc":"2.0","id":2,"error":{"code":1.5}})", "MCP response did not contain a result" },
        { R"({"jsonrpc":"2.0","id":2,"result":[1]})", "MCP response did not contain a result" },
        { R"({"jsonrpc":"2.0","id":2})", "MCP response did not contain a result" },
        { R"({"jsonrpc":"2.0","id":2,"result":{}} trailing)", "Invalid MCP response" },
        { "", "Invalid MCP response" },
        // 300 KB, under the body cap: refused whole before anything walks it.
        { deeply_nested_answer(150'000), "Invalid MCP response" },
    };
    for (auto const& entry : cases) {
        FakeMcpServer server;
        server.script("tools/call", [&](Json const&) { return McpReply { .body = entry.body }; });
        auto const outcome = call(server.url(), "echo", Json::object());
        if (entry.outcome.empty())
            EXPECT_THAT(outcome, Gives(Json { { "ok", true } })) << entry.body.substr(0, 200);
        else
            EXPECT_THAT(outcome, Fails(entry.outcome)) << entry.body.substr(0, 200);
    }
}

TEST_F(Upstream, a_tool_result_marked_as_an_error_is_still_a_result)
{
    FakeMcpServer server;
    Json const result = { { "isError", true }, { "content", Json::array({ { { "type", "text" }, { "text", "quota" } } }) } };
    server.set_call_handler([&](std::string const&, Json const&) { return result; });
    EXPECT_THAT(call(server.url(), "echo", Json::object()), Gives(result));
}

TEST_F(Upstream, calls_without_a_name_or_an_arguments_object_are_refused_before_sending)
{
    FakeMcpServer server;
    struct Case {
        std::string name;
        Json arguments;
    };
    Case const cases[] = {
        { "", Json::object() },
        { "echo", nullptr },
        { "echo", Json::array() },
        { "echo", "text" },
    };
    for (auto const& entry : cases)
        EXPECT_THAT(call(server.url(), entry.name, entry.arguments), Fails("MCP call requires a tool name and an arguments object"))
            << entry.arguments;
    EXPECT_EQ(server.count("tools/call"), 0u);
    // The session opened for the call is still closed.
    EXPECT_EQ(server.count("DELETE"), std::size(cases));
}

TEST_F(Upstream, listings_follow_cursors_up_to_thirty_two_pages)
{
    std::vector<Json> tools;
    for (int index = 0; index < 33; ++index)
        tools.push_back(tool(fmt::format("tool-{}", index)));
    FakeMcpServer::Options options;
    options.page_size = 1;
    options.tools = std::vector<Json>(tools.begin(), tools.begin() + 32);
    FakeMcpServer server(options);

    EXPECT_THAT(list(server.url()), Gives(Json(options.tools)));
    EXPECT_EQ(server.count("tools/list"), 32u);

    server.clear_requests();
    server.set_tools(tools);
    EXPECT_THAT(list(server.url()), Fails("MCP tool list exceeded the page limit"));
    EXPECT_EQ(server.count("tools/list"), 32u);
    EXPECT_EQ(server.count("DELETE"), 1u);
}

TEST_F(Upstream, cursors_and_tool_definitions_are_checked_page_by_page)
{
    // Each case is the sequence of tools/list results the server gives.
    struct Case {
        std::string name;
        std::vector<Json> pages;
        std::string outcome; // empty: every page's tools, in order
    };
    auto page = [](std::vector<Json> tools, Json cursor) {
        Json result = { { "tools", tools } };
        if (!cursor.is_null())
            result["nextCursor"] = cursor;
        return result;
    };
    Case const cases[] = {
        { "cursors a, b, a", { page({ tool("1") }, "a"), page({ tool("2") }, "b"), page({ tool("3") }, "a") }, "MCP server repeated a tool cursor" },
        { "an empty cursor ends", { page({ tool("1") }, "a"), page({ tool("2") }, "") }, "" },
        { "a null cursor ends", { page({ tool("1") }, "a"), page({ tool("2") }, Json::value_t::null) }, "" },
        { "a number cursor", { page({ tool("1") }, 5) }, "Invalid MCP tool cursor" },
        { "no tools", { Json { { "nextCursor", "a" } } }, "Invalid MCP tool list" },
        { "tools an object", { Json { { "tools", Json::object() } } }, "Invalid MCP tool list" },
        { "a tool without a schema", { Json { { "tools", Json::array({ { { "name", "x" } } }) } } }, "Invalid MCP tool definition" },
        { "a schema that is no object", { Json { { "tools", Json::array({ { { "name", "x" }, { "inputSchema", "{}" } } }) } } }, "Invalid MCP tool definition" },
        { "an empty name", { Json { { "tools", Json::array({ tool("") }) } } }, "Invalid MCP tool definition" },
        { "a tool that is no object", { Json { { "tools", Json::array({ "x" }) } } }, "Invalid MCP tool definition" },
    };
    for (auto const& entry : cases) {
        FakeMcpServer server;
        for (auto const& result : entry.pages)
            server.script("tools/list", [result](Json const& request) { return McpReply::result(request["id"], result); });
        auto const outcome = list(server.url());
        if (!entry.outcome.empty()) {
            EXPECT_THAT(outcome, Fails(entry.outcome)) << entry.name;
            continue;
        }
        Json expected = Json::array();
        for (auto const& result : entry.pages)
            for (auto const& listed : result["tools"])
                expected.push_back(listed);
        EXPECT_THAT(outcome, Gives(expected)) << entry.name;
        // Later pages ask with the cursor of the page before.
        std::vector<Json> params;
        for (auto const& request : server.requests())
            if (request.rpc_method == "tools/list")
                params.push_back(Json::parse(request.body)["params"]);
        EXPECT_THAT(params, ElementsAre(Json::object(), Json { { "cursor", "a" } })) << entry.name;
    }
}

TEST_F(Upstream, bodies_are_capped_at_524288_bytes_each_way)
{
    // A JSON answer of exactly `size` bytes.
    auto padded_answer = [](std::size_t size) {
        auto const frame = std::string(R"({"jsonrpc":"2.0","id":2,"result":{"pad":""}})");
        auto body = frame;
        body.insert(body.size() - 3, std::string(size - frame.size(), 'x'));
        return body;
    };
    struct Case {
        std::string name;
        McpReply reply;
        std::string outcome;
    };
    auto const unclosed_event = "data: " + std::string(kMaxBodyBytes, ' ') + "\n";
    Case const cases[] = {
        { "JSON at the limit", McpReply { .body = padded_answer(kMaxBodyBytes) }, "" },
        { "JSON past the limit", McpReply { .body = padded_answer(kMaxBodyBytes + 1) }, "MCP response is too large" },
        { "an unclosed event past the limit", McpReply { .content_type = "text/event-stream", .body = unclosed_event }, "MCP response is too large" },
        { "events past the limit", McpReply { .content_type = "text/event-stream", .body = std::string(kMaxBodyBytes + 1, '\n') }, "MCP response is too large" },
    };
    for (auto const& entry : cases) {
        FakeMcpServer server;
        server.script("tools/call", [&](Json const&) { return entry.reply; });
        auto const outcome = call(server.url(), "echo", Json::object());
        if (entry.outcome.empty())
            EXPECT_THAT(outcome, Gives(::testing::Truly([](Json const& result) { return result.contains("pad"); }))) << entry.name;
        else
            EXPECT_THAT(outcome, Fails(entry.outcome)) << entry.name;
    }

    FakeMcpServer server;
    EXPECT_THAT(call(server.url(), "echo", Json { { "text", std::string(kMaxBodyBytes, 'x') } }), Fails("MCP request is too large"));
    EXPECT_EQ(server.count("tools/call"), 0u);
}

TEST_F(Upstream, transport_failures_say_whether_they_timed_out)
{
    settings.connect_timeout = std::chrono::milliseconds(300);
    settings.exchange_timeout = std::chrono::milliseconds(500);

    auto const closed = fmt::format("http://127.0.0.1:{}/mcp", kestrin::testing::closed_loopback_port());
    EXPECT_THAT(list(closed), Fails("Could not connect to the MCP server"));

    kestrin::testing::FullListener full;
    EXPECT_THAT(list(fmt::format("http://127.0.0.1:{}/mcp", full.port())), Fails("MCP request timed out"));

    struct Case {
        std::string name;
        McpReply reply;
        std::string outcome;
    };
    Case const cases[] = {
        { "no head in time", McpReply { .body = list_answer(), .delay = std::chrono::seconds(5) }, "MCP request timed out" },
        { "a stalled body", McpReply { .body = list_answer(), .cuts = { 5 }, .cut_pause = std::chrono::seconds(5) }, "MCP response timed out" },
        { "a body cut short", McpReply { .body = list_answer().substr(0, 10), .content_length = 100 }, "Could not read MCP response" },
    };
    for (auto const& entry : cases) {
        FakeMcpServer server;
        server.script("tools/list", [&](Json const&) { return entry.reply; });
        EXPECT_THAT(list(server.url()), Fails(entry.outcome)) << entry.name;
        EXPECT_EQ(server.count("DELETE"), 1u) << entry.name;
    }
}

TEST_F(Upstream, the_session_close_gives_up_after_its_own_limit)
{
    FakeMcpServer server;
    server.script("DELETE", [](Json const&) { return McpReply { .content_type = "", .delay = std::chrono::seconds(60) }; });
    settings.close_timeout = std::chrono::milliseconds(200);
    // Would hang for a minute (and fail the test's time limit) if the close waited for the answer.
    EXPECT_THAT(run(server.url(), Operation::Initialize), Gives(::testing::_));
    EXPECT_EQ(server.count("DELETE"), 1u);
}

TEST_F(Upstream, hosts_of_this_machine_bypass_the_proxy_and_others_go_through_it)
{
    FakeMcpServer proxy;
    FakeMcpServer server;
    auto environment = std::make_shared<shared::env::MapEnvironment>();
    environment->set("HTTP_PROXY", proxy.url(""));
    settings.environment = environment;

    for (auto const& host : { "127.0.0.1", "localhost" }) {
        EXPECT_THAT(run(fmt::format("http://{}:{}/mcp", host, server.port()), Operation::Initialize), Gives(::testing::_)) << host;
        EXPECT_EQ(server.count("initialize"), 1u) << host;
        server.clear_requests();
    }
    EXPECT_THAT(proxy.requests(), IsEmpty());

    // Nothing listens on 127.0.0.2: only the proxy can answer.
    auto const elsewhere = fmt::format("http://127.0.0.2:{}/mcp", server.port());
    EXPECT_THAT(run(elsewhere, Operation::Initialize, "token"), Gives(::testing::_));
    auto const requests = proxy.requests();
    ASSERT_THAT(methods(requests), ElementsAre("initialize", "notifications/initialized", "DELETE"));
    EXPECT_EQ(requests[0].target, elsewhere);
    EXPECT_THAT(server.requests(), IsEmpty());
}

}
}
