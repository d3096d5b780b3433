#include "modules/local_mcp/stdio/session.h"

#include "modules/local_mcp/stdio/within.h"
#include "stdio_test_support.h"
#include "support/test_support.h"

#include <limits>
#include <random>

namespace kestrin::modules::local_mcp::stdio {
namespace {

using namespace std::chrono_literals;
using namespace kestrin::modules::local_mcp::stdio::testing;
using kestrin::testing::ErrorIs;
using kestrin::testing::IsOk;
using shared::json::Json;
using ::testing::_;
using ::testing::IsEmpty;
using Kind = StdioRequestError::Kind;

MATCHER_P(Answers, matcher, "is a result that matches")
{
    if (!arg.has_value()) {
        *result_listener << "request error " << static_cast<int>(arg.error().kind) << ": " << arg.error().text;
        return false;
    }
    return ::testing::ExplainMatchResult(matcher, *arg, result_listener);
}

class StdioSessionTest : public ::testing::Test {
protected:
    ErrorOr<std::unique_ptr<StdioSession>> start(std::vector<std::string> args, Environment env = {})
    {
        args.insert(args.begin(), { "--marker", marker });
        auto launch = MUST(prepare_approved_spec(true, fixture_server().native(), args, env, std::nullopt));
        return run_task(runtime, start_session(runtime.executor(), std::move(launch), ring, std::nullopt));
    }

    std::unique_ptr<StdioSession> serve(std::vector<std::string> settings = {})
    {
        settings.insert(settings.begin(), "serve");
        auto session = start(settings);
        EXPECT_THAT(session, IsOk());
        return session ? std::move(*session) : nullptr;
    }

    RequestResult<Json> call(StdioSession& session, std::string tool, Json arguments = Json::object())
    {
        return run_task(runtime, session.call_tool(std::move(tool), std::move(arguments)));
    }

    void close(std::unique_ptr<StdioSession>& session)
    {
        if (session)
            run_task(runtime, session->shutdown());
        session.reset();
    }

    void TearDown() override
    {
        static_cast<void>(eventually([&] { return processes_with_marker(marker).empty(); }));
        EXPECT_THAT(processes_with_marker(marker), IsEmpty());
    }

    shared::async::Runtime runtime { 2 };
    SharedStderrRing ring = std::make_shared<StderrRing>();
    std::string marker = "stdio-session-test-" + std::to_string(::getpid());
};

TEST_F(StdioSessionTest, the_handshake_skips_a_banner_and_announces_the_client)
{
    auto session = serve({ "banner" });
    ASSERT_TRUE(session);
    EXPECT_EQ(session->next_id(), 2u);
    auto received = call(*session, "received");
    ASSERT_THAT(received, Answers(_));
    auto const& messages = (*received)["messages"];
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], Json::parse(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                                       R"("clientInfo":{"name":"Lumivox Desktop","version":"0.3.4"},"protocolVersion":"2025-11-25"}})"));
    EXPECT_EQ(messages[1], Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    EXPECT_EQ(messages[2]["id"], 2);
    EXPECT_EQ(messages[2]["method"], "tools/call");
    EXPECT_EQ(session->next_id(), 3u);
    close(session);
}

TEST_F(StdioSessionTest, responses_are_matched_checked_and_errors_scrubbed)
{
    auto session = start({ "serve" }, { { "API_KEY", "bad params" } });
    ASSERT_THAT(session, IsOk());
    struct Case {
        char const* tool;
        RequestResult<Json> expected;
    };
    Case const cases[] = {
        // The answer under the id "2" as a string is skipped; the numeric one is taken.
        { "string-id", Json { { "which", "number" } } },
        { "junk=127", Json { { "after", "junk" } } },
        { "junk=128", std::unexpected(StdioRequestError::code("stdio_too_many_frames")) },
        // An answer nested deeper than the reader builds ends the wait at once, whatever follows it; the answer
        // the fixture sends after it is left behind for the next call to skip.
        { "deep=1000", std::unexpected(StdioRequestError::code("stdio_invalid_response")) },
        { "deep=150000", std::unexpected(StdioRequestError::code("stdio_invalid_response")) },
        // A deep value that is no object cannot be the answer: skipped like any other line.
        { "deep-array=150000", Json { { "after", "deep-array" } } },
        // Sound JSON too deep to build ends the wait when its top level carries the call's id and no method; a
        // request of the server under that id is answered, and anything else skipped like other frames.
        { "refused=deep", std::unexpected(StdioRequestError::code("stdio_invalid_response")) },
        { "refused=note", Json { { "after", "refused" } } },
        { "refused=other-id", Json { { "after", "refused" } } },
        { "refused=request", Json { { "after", "refused" } } },
        // A line that is no JSON is skipped, wherever its fault stands, even when it begins with the answer.
        { "refused=nul", Json { { "after", "refused" } } },
        { "refused=stray", Json { { "after", "refused" } } },
        { "refused=nul-other-id", Json { { "after", "refused" } } },
        { "refused=nul-inside", Json { { "after", "refused" } } },
        { "refused=deep-stray", Json { { "after", "refused" } } },
        { "refused=deep-nul", Json { { "after", "refused" } } },
        { "refused=deep-bad-utf8", Json { { "after", "refused" } } },
        { "jsonrpc-1.0", std::unexpected(StdioRequestError::code("stdio_invalid_response")) },
        // The message is the launch's secret here, so it comes back redacted.
        { "error-message", std::unexpected(StdioRequestError::rpc("error -32602: [redacted]")) },
        { "error-no-message", std::unexpected(StdioRequestError::rpc("error -32602: MCP server rejected request")) },
        { "error-fraction", std::unexpected(StdioRequestError::code("stdio_invalid_response")) },
        // The fixture pads its answer to a line of exactly this many bytes.
        { "line=524288", Json::object() },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.tool);
        auto result = call(**session, test.tool);
        EXPECT_EQ(result.has_value(), test.expected.has_value());
        if (result && test.expected) {
            if (std::string_view(test.tool).starts_with("line="))
                EXPECT_GT((*result)["pad"].get<std::string>().size(), 524000u);
            else
                EXPECT_EQ(*result, *test.expected);
        }
        if (!result && !test.expected)
            EXPECT_EQ(result.error(), test.expected.error());
        // A frame count failure leaves the rest of that response behind; the next call must skip it.
        if (std::string_view(test.tool) == "junk=128")
            EXPECT_THAT(call(**session, "echo"), Answers(_));
    }
    // One byte more than a frame may hold.
    EXPECT_EQ(call(**session, "line=524289").error(), StdioRequestError::code("stdio_message_too_large"));
    close(*session);
}

TEST_F(StdioSessionTest, requests_of_the_server_are_answered_and_its_notifications_ignored)
{
    auto session = serve();
    ASSERT_TRUE(session);
    // Nested too deep to build, a request is still answered from its top level. A reply to either notification
    // would come first among the replies.
    for (auto const* tool : { "server-requests", "server-requests=deep" }) {
        SCOPED_TRACE(tool);
        auto result = call(*session, tool);
        ASSERT_THAT(result, Answers(_));
        EXPECT_EQ((*result)["replies"], Json::parse(R"([{"id":"abc","jsonrpc":"2.0","result":{}},)"
                                                     R"({"error":{"code":-32601,"message":"Method not found"},"id":7,"jsonrpc":"2.0"}])"));
    }
    close(session);
}

TEST_F(StdioSessionTest, tool_arguments_that_are_not_an_object_are_sent_empty)
{
    auto session = serve();
    ASSERT_TRUE(session);
    struct Case {
        Json arguments;
        Json sent;
    };
    Case const cases[] = {
        { nullptr, Json::object() },
        { Json::array({ 1 }), Json::object() },
        { "text", Json::object() },
        { Json { { "path", "/tmp" } }, Json { { "path", "/tmp" } } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.arguments.dump());
        EXPECT_THAT(call(*session, "echo", test.arguments), Answers(Json { { "arguments", test.sent } }));
    }
    session->set_next_id(std::numeric_limits<std::uint64_t>::max());
    EXPECT_THAT(call(*session, "echo"), Answers(_));
    EXPECT_EQ(session->next_id(), std::numeric_limits<std::uint64_t>::max());
    close(session);
}

TEST_F(StdioSessionTest, the_protocol_version_decides_the_handshake)
{
    struct Case {
        char const* setting;
        char const* expected;
    };
    Case const cases[] = {
        { "protocol=2024-11-05", "ok" },
        { "protocol=2025-03-26", "ok" },
        { "protocol=2025-06-18", "ok" },
        { "protocol=2025-11-25", "ok" },
        { "protocol=2026-01-01", "stdio_unsupported_protocol" },
        { "protocol=none", "stdio_handshake_failed" },
        { "deep-handshake=150000", "stdio_handshake_failed" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.setting);
        // The helper process shows that a refused server leaves nothing of its group behind.
        auto session = start({ "--grandchild", "serve", test.setting });
        EXPECT_EQ(session ? "ok" : session.error().code, std::string(test.expected));
        if (session)
            close(*session);
        TearDown();
    }
}

// The secrets of a large environment (32 KiB, more than a stored launch carries) take a while to build, off the
// runtime thread. A start given up meanwhile must not start its server: no operation of the start was there to be
// cancelled, so its handshake would wait for a server that never answers.
TEST_F(StdioSessionTest, a_start_given_up_while_its_secrets_are_built_ends_without_a_server)
{
    StdioLaunchSpec launch;
    launch.command = fixture_server().native();
    launch.args = { "--marker", marker, "serve", "slow-handshake=600" };
    std::mt19937 random(11);
    for (int index = 0; index < 32; ++index) {
        std::string value(1024, ' ');
        for (auto& c : value)
            c = static_cast<char>('!' + random() % 94);
        launch.env.emplace("KEY_" + std::to_string(index), std::move(value));
    }
    auto started = run_task(runtime, within(start_session(runtime.executor(), std::move(launch), ring, std::nullopt), 1ms));
    EXPECT_FALSE(started.has_value());
}

// A give-up is one signal: where it comes while no operation of the start is under way (one has just completed, the
// server is being spawned), the next one must still see it.
TEST_F(StdioSessionTest, a_start_given_up_at_any_moment_ends_without_a_server)
{
    for (auto limit : { 0ms, 1ms, 2ms, 3ms, 5ms, 8ms, 13ms, 21ms, 34ms }) {
        SCOPED_TRACE(limit.count());
        StdioLaunchSpec launch;
        launch.command = fixture_server().native();
        launch.args = { "--marker", marker, "serve", "slow-handshake=600" };
        auto started = run_task(runtime, within(start_session(runtime.executor(), std::move(launch), ring, std::nullopt), limit));
        EXPECT_FALSE(started.has_value());
        EXPECT_TRUE(eventually([&] { return processes_with_marker(marker).empty(); }));
    }
}

TEST_F(StdioSessionTest, the_tool_list_walks_its_pages_within_bounds)
{
    struct Case {
        std::vector<std::string> settings;
        std::string expected;
    };
    Case const cases[] = {
        { { "pages=3" }, "tool1 tool2 tool3" },
        { { "pages=2", "last-cursor=empty" }, "tool1 tool2" },
        { { "pages=1", "last-cursor=null" }, "tool1" },
        { { "pages=32" }, "32 tools" },
        { { "pages=2", "last-cursor=number" }, "stdio_invalid_tool_cursor" },
        { { "pages=3", "cursor=repeat" }, "stdio_repeated_tool_cursor" },
        { { "cursor=endless" }, "stdio_tool_page_limit_exceeded" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.settings.front() + " " + test.settings.back());
        auto session = serve(test.settings);
        ASSERT_TRUE(session);
        auto tools = run_task(runtime, session->list_tools());
        std::string shown;
        if (!tools) {
            shown = tools.error().code;
        } else if (tools->size() > 3) {
            shown = std::to_string(tools->size()) + " tools";
        } else {
            for (auto const& tool : *tools)
                shown += (shown.empty() ? "" : " ") + tool["name"].get<std::string>();
        }
        EXPECT_EQ(shown, test.expected);
        if (test.expected == "stdio_tool_page_limit_exceeded")
            EXPECT_EQ(session->next_id(), 2u + 32u);
        close(session);
    }
}

TEST_F(StdioSessionTest, a_closed_input_or_output_ends_requests_with_their_kinds)
{
    auto session = serve({ "crash-after=1" });
    ASSERT_TRUE(session);
    EXPECT_THAT(call(*session, "close-input"), Answers(_));
    // The server no longer reads: nothing of the next request reaches it.
    EXPECT_EQ(call(*session, "echo").error().kind, Kind::Io);
    close(session);

    // A reply to the server's ping that cannot be written ends the wait, however deep the ping.
    for (auto const* tool : { "ping-on-closed-input=flat", "ping-on-closed-input=deep" }) {
        SCOPED_TRACE(tool);
        session = serve();
        ASSERT_TRUE(session);
        EXPECT_EQ(call(*session, tool).error(), StdioRequestError::code("stdio_io_error"));
        close(session);
    }

    session = serve({ "crash-after=0" });
    ASSERT_TRUE(session);
    EXPECT_EQ(call(*session, "echo").error(), StdioRequestError::code("stdio_eof"));
    close(session);
}

}
}
