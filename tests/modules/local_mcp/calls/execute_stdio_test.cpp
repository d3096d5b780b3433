// Tool calls on stdio servers: warm sessions, the re-check of the stored connection, the one retry, the call
// budget and reconfigurations, against the fixture server as a real child process.

#include "modules/local_mcp/calls/invoke.h"

#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "shell/testing/fake_app.h"
#include "modules/local_mcp/stdio/stdio_test_support.h"
#include "support/test_support.h"

#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

namespace kestrin::modules::local_mcp {

using calls::InvokeOutcome;
using calls::text_result;
using store::Connection;
using store::LocalMcpContext;
using store::LocalMcpState;

namespace {

using namespace std::chrono_literals;
using shared::json::Json;
using stdio::testing::dead_within;
using stdio::testing::eventually;
using stdio::testing::processes_with_marker;
namespace asio = shared::async::asio;

std::string const kId = "0b7e4f2a-9c1d-4e8f-a6b5-3d2c1b0a9f8e";

class ExecuteStdio : public ::testing::Test {
protected:
    // The hub state with a call budget of `budget`; the connection stored as serving `settings`.
    void start(std::vector<std::string> settings, std::chrono::milliseconds budget = 10s)
    {
        stdio::SupervisorConfig config;
        config.call_budget = budget;
        config.idle_timeout = 60s;
        m_state = std::make_shared<LocalMcpState>(m_app.runtime().executor(),
            LocalMcpContext { .keychain = std::make_shared<platform::keychain::FakeKeychain>(), .supervisor_config = config });
        settings.insert(settings.begin(), "serve");
        connection = stdio::testing::fixture_connection(kId, "Fixture", m_marker, std::move(settings));
        for (auto tool : { "echo", "pid", "quota", "crash", "close-input", "error-message", "sleep=1", "sleep=3", "sleep=5", "deep=1000" })
            connection.tools.push_back(Json { { "name", tool }, { "inputSchema", Json::object() } });
        store(connection);
    }

    void store(Connection const& record) { ASSERT_TRUE(store::persist(m_app, { record }).has_value()); }

    shared::async::Task<InvokeOutcome> execute(std::string tool, Json arguments = Json::object(), shell::AppHandle* app = nullptr)
    {
        return calls::execute_tool(std::make_shared<Connection const>(connection), std::move(tool), std::move(arguments),
            app ? app : &m_app, m_state);
    }
    InvokeOutcome call(std::string tool, Json arguments = Json::object())
    {
        return stdio::testing::run_task(m_app.runtime(), execute(std::move(tool), std::move(arguments)));
    }
    std::future<InvokeOutcome> call_later(std::string tool)
    {
        return asio::co_spawn(shared::async::serialised(m_app.runtime().executor()), execute(std::move(tool)), asio::use_future);
    }
    // The pid a "pid" call answered with.
    static pid_t pid_of(InvokeOutcome const& outcome) { return outcome.result.value("pid", pid_t { 0 }); }

    bool slot_is_empty()
    {
        auto slot = m_state->supervisor.inner().session_slot(kId);
        auto guard = slot->lock.try_lock();
        return guard && !slot->session;
    }
    bool stderr_has(std::string const& line)
    {
        return eventually([&] {
            auto lines = m_state->supervisor.recent_stderr(kId);
            return std::ranges::find(lines, line) != lines.end();
        });
    }
    bool no_server_left()
    {
        return eventually([&] { return processes_with_marker(m_marker).empty(); });
    }

    Connection connection;
    std::string m_marker = "execute-stdio-test-" + std::to_string(::getpid());
    stdio::testing::ProcessSweep m_sweep { m_marker };
    kestrin::testing::TempDir m_directory;
    shell::testing::FakeApp m_app { shell::testing::FakeApp::Options { .worker_count = 3, .app_data_dir = m_directory.path() } };
    std::shared_ptr<LocalMcpState> m_state;
};

void expect_failure(InvokeOutcome const& outcome, std::string const& code, std::optional<std::string> detail = std::nullopt)
{
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.provider, "stdio");
    EXPECT_EQ(outcome.error_code, code);
    EXPECT_EQ(outcome.reason, detail.value_or(code));
    Json payload = { { "error", code } };
    if (detail)
        payload["detail"] = *detail;
    auto expected = text_result(payload);
    expected["isError"] = true;
    EXPECT_EQ(outcome.result, expected);
}

TEST_F(ExecuteStdio, arguments_and_results_reach_the_caller_as_the_server_sent_them)
{
    start({});
    struct Case {
        char const* name;
        Json arguments;
        Json received;
    };
    Case const cases[] = {
        { "null", nullptr, Json::object() },
        { "an object", Json { { "path", "/tmp" }, { "depth", 2 } }, Json { { "path", "/tmp" }, { "depth", 2 } } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto outcome = call("echo", test.arguments);
        EXPECT_TRUE(outcome.success);
        EXPECT_EQ(outcome.provider, "stdio");
        EXPECT_EQ(outcome.tool, "echo");
        EXPECT_EQ(outcome.result, (Json { { "arguments", test.received } }));
    }

    // A result flagged as an error is passed on, coded by its JSON text.
    auto quota = call("quota");
    EXPECT_FALSE(quota.success);
    EXPECT_EQ(quota.error_code, "quota");
    EXPECT_EQ(quota.reason, "upstream returned isError=true");
    EXPECT_EQ(quota.result["content"][0]["text"], R"({"error":"quota"})");
    EXPECT_EQ(quota.result["isError"], true);

    // Every call so far ran on the one warm session.
    EXPECT_EQ(call("pid").result["call"], 4);
}

TEST_F(ExecuteStdio, arguments_that_are_not_an_object_are_refused_before_the_server_starts)
{
    start({});
    for (Json arguments : { Json("abc"), Json::array({ 1 }), Json(5), Json(false) }) {
        SCOPED_TRACE(arguments.dump());
        auto outcome = call("echo", arguments);
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.provider, "stdio");
        EXPECT_EQ(outcome.tool, "echo");
        EXPECT_EQ(outcome.error_code, "invalid_arguments");
        EXPECT_EQ(outcome.reason, "tool arguments must be a JSON object");
        EXPECT_EQ(outcome.result["content"][0]["text"], R"({"error":"invalid_arguments"})");
        EXPECT_EQ(outcome.result["isError"], true);
    }
    EXPECT_TRUE(slot_is_empty());
    // The first call that reaches a server is the next one.
    EXPECT_EQ(call("pid").result["call"], 1);
}

TEST_F(ExecuteStdio, a_connection_that_no_longer_offers_the_tool_ends_its_warm_session)
{
    struct Case {
        char const* name;
        std::function<void(Connection&)> change;
        std::string code;
    };
    Case const cases[] = {
        { "tool disabled", [](Connection& record) { record.disabled_tools = std::vector<std::string> { "pid" }; }, "desktop_mcp_unavailable" },
        { "connection disabled", [](Connection& record) { record.enabled = false; }, "desktop_mcp_unavailable" },
        { "connection removed", [](Connection& record) { record.id = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"; }, "desktop_mcp_unavailable" },
        { "launch no longer approved", [](Connection& record) { record.stdio_args.push_back("banner"); }, "stdio_command_unapproved" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        start({});
        auto first = call("pid");
        ASSERT_TRUE(first.success);
        auto changed = connection;
        test.change(changed);
        store(changed);
        // The call still comes with the record of the catalogue served before the change.
        expect_failure(call("pid"), test.code);
        EXPECT_TRUE(dead_within(pid_of(first)));
        EXPECT_TRUE(slot_is_empty());
    }

    // Without the application there is no stored list to check against.
    start({});
    auto outcome = stdio::testing::run_task(m_app.runtime(),
        calls::execute_tool(std::make_shared<Connection const>(connection), "pid", Json::object(), nullptr, m_state));
    EXPECT_EQ(outcome.error_code, "desktop_mcp_unavailable");
    EXPECT_EQ(outcome.reason, "desktop state unavailable");
}

TEST_F(ExecuteStdio, a_warm_server_that_stopped_reading_gets_one_new_server)
{
    struct Case {
        char const* name;
        std::string tool;
        bool answered;
    };
    Case const cases[] = {
        { "the new server answers", "pid", true },
        { "the new server dies too", "crash", false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        start({});
        auto before = call("pid");
        ASSERT_TRUE(before.success);
        // The server closes its input but keeps running: the next request cannot be written.
        ASSERT_TRUE(call("close-input").success);
        auto outcome = call(test.tool);
        if (test.answered) {
            EXPECT_TRUE(outcome.success);
            EXPECT_NE(pid_of(outcome), pid_of(before));
            EXPECT_EQ(outcome.result["call"], 1);
        } else {
            expect_failure(outcome, "desktop_mcp_outcome_unknown", "crashing on call");
        }
        EXPECT_TRUE(dead_within(pid_of(before)));
    }
    EXPECT_TRUE(no_server_left());
}

TEST_F(ExecuteStdio, calls_of_one_connection_take_turns_within_the_budget)
{
    // The second call waits for the first and then uses its warm session.
    start({}, 4s);
    auto first = call_later("sleep=1");
    ASSERT_TRUE(stderr_has("sleeping 1"));
    auto second = call_later("pid");
    EXPECT_TRUE(first.get().success);
    auto served = second.get();
    EXPECT_TRUE(served.success);
    EXPECT_EQ(served.result["call"], 2);

    // A first call that holds the connection for the whole budget leaves the second too little to start a server
    // (the first one's time-out ended the session).
    // The budget leaves the first start two seconds of margin on a loaded machine.
    start({ "slow-handshake=2" }, 4s);
    ASSERT_TRUE(call("pid").success);
    auto slow = call_later("sleep=6");
    ASSERT_TRUE(stderr_has("sleeping 6"));
    auto waiting = call_later("pid");
    expect_failure(slow.get(), "desktop_mcp_outcome_unknown", "sleeping 6");
    expect_failure(waiting.get(), "stdio_handshake_timeout", "sleeping 6");
    EXPECT_TRUE(no_server_left());
}

TEST_F(ExecuteStdio, an_error_answer_keeps_the_session_and_a_time_out_ends_it)
{
    // The budget leaves the first start of the server room on a loaded machine.
    start({}, 4s);
    auto first = call("pid");
    ASSERT_TRUE(first.success);
    expect_failure(call("error-message"), "stdio_rpc_error", "error -32602: bad params");
    auto kept = call("pid");
    EXPECT_EQ(pid_of(kept), pid_of(first));
    EXPECT_EQ(kept.result["call"], 3);

    expect_failure(call("sleep=6"), "desktop_mcp_outcome_unknown", "sleeping 6");
    EXPECT_TRUE(dead_within(pid_of(first)));
    auto fresh = call("pid");
    EXPECT_TRUE(fresh.success);
    EXPECT_NE(pid_of(fresh), pid_of(first));
}

TEST_F(ExecuteStdio, an_answer_nested_too_deep_ends_the_call_at_once_and_its_server)
{
    // No test waits out this budget: the call has to end on the answer itself.
    start({}, 1h);
    auto first = call("pid");
    ASSERT_TRUE(first.success);
    expect_failure(call("deep=1000"), "desktop_mcp_outcome_unknown");
    EXPECT_TRUE(dead_within(pid_of(first)));
    auto fresh = call("pid");
    EXPECT_TRUE(fresh.success);
    EXPECT_NE(pid_of(fresh), pid_of(first));
}

TEST_F(ExecuteStdio, a_reconfiguration_during_a_call_drops_the_answer)
{
    struct Case {
        char const* name;
        std::function<void(LocalMcpState&)> change;
    };
    Case const cases[] = {
        // Only the generation moves on: the server still answers.
        { "new generation", [](LocalMcpState& state) { (void)state.supervisor.inner().begin_stop(kId); } },
        { "connection stopped", [this](LocalMcpState& state) {
             stdio::testing::run_task(m_app.runtime(), state.supervisor.stop_connection(kId));
         } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        start({});
        auto first = call("pid");
        ASSERT_TRUE(first.success);
        auto running = call_later("sleep=1");
        ASSERT_TRUE(stderr_has("sleeping 1"));
        std::thread change([&] { test.change(*m_state); });
        expect_failure(running.get(), "desktop_mcp_unavailable");
        change.join();
        EXPECT_TRUE(dead_within(pid_of(first)));
        EXPECT_TRUE(slot_is_empty());
    }
}

TEST_F(ExecuteStdio, a_failed_start_is_counted_and_the_next_call_meets_the_back_off)
{
    start({ "protocol=1999-01-01" });
    expect_failure(call("pid"), "stdio_unsupported_protocol");
    expect_failure(call("pid"), "stdio_crash_backoff");
    EXPECT_TRUE(no_server_left());
}

}
}
