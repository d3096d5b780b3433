// Tool invocation: resolution of aliases and meta tools, refusals, the executor's outcome and the audit line.

#include "modules/local_mcp/calls/invoke.h"

#include "modules/local_mcp/calls/audit.h"
#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/catalog/tool_search.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "support/test_support.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fstream>
#include <future>

namespace kestrin::modules::local_mcp {

using calls::InvokeOutcome;
using calls::ToolExecutor;
using calls::text_result;
using store::Connection;
using store::LocalMcpContext;
using store::LocalMcpState;

namespace {

using kestrin::testing::TempDir;
using shared::json::Json;
namespace asio = shared::async::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

Connection http_connection(std::string id, std::string name, std::vector<std::string> tools)
{
    Connection connection;
    connection.id = std::move(id);
    connection.name = std::move(name);
    connection.endpoint = "http://127.0.0.1:9/mcp";
    connection.enabled = true;
    connection.disabled_tools = std::vector<std::string> {};
    for (auto& tool : tools)
        connection.tools.push_back(Json { { "name", tool }, { "description", "Tool " + tool } });
    return connection;
}

// One connection with `count` tools: few enough for direct routing, or hybrid beyond 20.
std::vector<Connection> catalogue(int count)
{
    std::vector<std::string> tools;
    for (int index = 0; index < count; ++index)
        tools.push_back(fmt::format("tool_{:02}", index));
    return { http_connection("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "Notes", tools) };
}

std::string alias_of(std::vector<Connection> const& connections, std::string_view tool)
{
    for (auto const& entry : catalog::resolved_catalog_entries(connections)) {
        if (entry.tool["name"] == tool)
            return entry.alias;
    }
    return {};
}

struct ExecutedCall {
    std::string connection;
    std::string tool;
    Json arguments;
};

// Records what it was asked to run and answers with `answer`, or sleeps first when `delay` is set.
struct FakeExecutor {
    std::shared_ptr<std::vector<ExecutedCall>> calls = std::make_shared<std::vector<ExecutedCall>>();
    std::function<InvokeOutcome(ExecutedCall const&)> answer = [](ExecutedCall const& call) {
        return InvokeOutcome::ok("http", call.tool, text_result(Json { { "ran", call.tool } }));
    };
    std::chrono::milliseconds delay { 0 };
    std::shared_ptr<std::promise<void>> started;

    ToolExecutor executor() const
    {
        return [*this](std::shared_ptr<Connection const> connection, std::string tool, Json arguments, shell::AppHandle*,
                   std::shared_ptr<LocalMcpState>) -> shared::async::Task<InvokeOutcome> {
            ExecutedCall call { connection->name, std::move(tool), std::move(arguments) };
            calls->push_back(call);
            if (started)
                started->set_value();
            // In short steps, each looking at the cancellation: one that lands between two waits is not lost.
            for (auto waited = 0ms; waited < delay; waited += 10ms) {
                if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                    throw boost::system::system_error(asio::error::operation_aborted);
                shared::async::Timer timer(co_await asio::this_coro::executor, 10ms);
                co_await timer.async_wait();
            }
            co_return answer(call);
        };
    }
};

class Invocation : public ::testing::Test {
protected:
    Json invoke(std::vector<Connection> connections, Json params, bool with_audit = true)
    {
        std::optional<std::filesystem::path> path;
        if (with_audit)
            path = audit_path();
        return asio::co_spawn(shared::async::serialised(m_runtime.executor()),
            calls::invoke_tool(std::move(connections), std::move(params), path, nullptr, m_state, m_executor.executor()),
            asio::use_future)
            .get();
    }

    std::filesystem::path audit_path() const { return m_directory / "runtime" / "logs" / "local-mcp.jsonl"; }

    std::vector<Json> audit_lines() const
    {
        std::vector<Json> lines;
        std::ifstream stream(audit_path());
        for (std::string line; std::getline(stream, line);)
            lines.push_back(Json::parse(line));
        return lines;
    }

    Json last_audit() const
    {
        auto lines = audit_lines();
        return lines.empty() ? Json() : lines.back();
    }

    static Json payload(Json const& result) { return Json::parse(result["content"][0]["text"].get<std::string>()); }

    shared::async::Runtime m_runtime { 2 };
    std::shared_ptr<LocalMcpState> m_state = std::make_shared<LocalMcpState>(m_runtime.executor(),
        LocalMcpContext { .keychain = std::make_shared<platform::keychain::FakeKeychain>() });
    FakeExecutor m_executor;
    TempDir m_directory;
};

TEST(InvokeOutcomeShapes, error_results)
{
    auto const with_detail = InvokeOutcome::err("stdio", "read", "stdio_rpc_error", "  bad path \n", std::nullopt);
    EXPECT_EQ(with_detail.result.dump(),
        R"({"content":[{"text":"{\"detail\":\"bad path\",\"error\":\"stdio_rpc_error\"}","type":"text"}],"isError":true})");
    EXPECT_EQ(with_detail.reason, "  bad path \n");
    EXPECT_FALSE(with_detail.success);

    auto const blank = InvokeOutcome::err("stdio", "read", "x", " ", std::nullopt);
    EXPECT_EQ(blank.result["content"][0]["text"], R"({"error":"x"})");
    EXPECT_EQ(blank.reason, " ");

    auto const with_reason = InvokeOutcome::err("http", "t", "x", "detail", "reason");
    EXPECT_EQ(with_reason.reason, "reason");
    EXPECT_EQ(with_reason.result["content"][0]["text"], R"({"detail":"detail","error":"x"})");

    auto const ok = InvokeOutcome::ok("http", "t", text_result(Json { { "b", 1 }, { "a", 2 } }));
    EXPECT_EQ(ok.result.dump(), R"({"content":[{"text":"{\"a\":2,\"b\":1}","type":"text"}]})");
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.error_code, std::nullopt);

    auto const targeted = InvokeOutcome::with_audit_target(
        InvokeOutcome::with_audit_target(ok, "first", Json { { "a", 1 } }), "second", Json::object());
    EXPECT_EQ(targeted.audit_alias, "second");
    EXPECT_EQ(targeted.audit_arguments, Json::object());
    EXPECT_EQ(targeted.result, ok.result);
}

TEST_F(Invocation, refusals_and_their_audit_records)
{
    auto const direct = catalogue(3);
    auto const hybrid = catalogue(25);
    struct Case {
        char const* name;
        std::vector<Connection> connections;
        Json params;
        std::string code;
        std::string reason;
        std::string alias;
        std::string provider;
        std::string tool;
        std::vector<std::string> arg_keys;
    };
    Case const cases[] = {
        { "params not an object", direct, Json::array({ "x" }), "desktop_mcp_unavailable", "missing tool name", "", "unknown", "", {} },
        { "a numeric name", direct, { { "name", 7 }, { "arguments", { { "k", 1 } } } }, "desktop_mcp_unavailable",
            "missing tool name", "", "unknown", "", { "k" } },
        { "an unknown alias", direct, { { "name", "desktop_mcp_nope" } }, "desktop_mcp_unavailable",
            "unknown or disabled tool alias", "desktop_mcp_nope", "unknown", "", {} },
        { "an alias with a trailing space", direct, { { "name", alias_of(direct, "tool_00") + " " } },
            "desktop_mcp_unavailable", "unknown or disabled tool alias", alias_of(direct, "tool_00") + " ", "unknown", "", {} },
        { "search while routing is direct", direct, { { "name", "desktop_mcp_search_tools" } }, "desktop_mcp_unavailable",
            "meta-gateway inactive in direct mode", "desktop_mcp_search_tools", "metaGateway", "search_tools", {} },
        { "invoke while routing is direct", direct,
            { { "name", "desktop_mcp_invoke_tool" }, { "arguments", { { "tool_name", "tool_00" } } } },
            "desktop_mcp_unavailable", "meta-gateway inactive in direct mode", "desktop_mcp_invoke_tool", "metaGateway",
            "invoke_tool", { "tool_name" } },
        { "invoke arguments not an object", hybrid, { { "name", "desktop_mcp_invoke_tool" }, { "arguments", "tool_00" } },
            "invalid_arguments", "invoke_tool arguments must be an object", "desktop_mcp_invoke_tool", "metaGateway", "invoke_tool", {} },
        { "blank tool_name", hybrid,
            { { "name", "desktop_mcp_invoke_tool" }, { "arguments", { { "tool_name", " \t" }, { "extra", 1 } } } },
            "invalid_arguments", "missing or empty tool_name", "desktop_mcp_invoke_tool", "metaGateway", "invoke_tool",
            { "extra", "tool_name" } },
        { "numeric tool_name", hybrid, { { "name", "desktop_mcp_invoke_tool" }, { "arguments", { { "tool_name", 3 } } } },
            "invalid_arguments", "missing or empty tool_name", "desktop_mcp_invoke_tool", "metaGateway", "invoke_tool", { "tool_name" } },
        { "inner arguments []", hybrid,
            { { "name", "desktop_mcp_invoke_tool" }, { "arguments", { { "tool_name", "tool_00" }, { "arguments", Json::array() } } } },
            "invalid_arguments", "inner arguments must be a JSON object", "desktop_mcp_invoke_tool", "metaGateway",
            "invoke_tool", { "arguments", "tool_name" } },
        { "padded recursion", hybrid,
            { { "name", "desktop_mcp_invoke_tool" }, { "arguments", { { "tool_name", "  desktop_mcp_invoke_tool " } } } },
            "meta_tool_recursion_forbidden", "meta-tool recursion forbidden", "desktop_mcp_invoke_tool", "metaGateway",
            "invoke_tool", { "tool_name" } },
        { "recursion into search", hybrid,
            { { "name", "desktop_mcp_invoke_tool" }, { "arguments", { { "tool_name", "desktop_mcp_search_tools" } } } },
            "meta_tool_recursion_forbidden", "meta-tool recursion forbidden", "desktop_mcp_invoke_tool", "metaGateway",
            "invoke_tool", { "tool_name" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const result = invoke(test.connections, test.params);
        EXPECT_EQ(result["isError"], true);
        EXPECT_EQ(payload(result), (Json { { "error", test.code } }));
        auto const record = last_audit();
        EXPECT_EQ(record["alias"], test.alias);
        EXPECT_EQ(record["provider"], test.provider);
        EXPECT_EQ(record["tool"], test.tool);
        EXPECT_EQ(record["argKeys"], Json(test.arg_keys));
        EXPECT_EQ(record["outcome"], "error");
        EXPECT_EQ(record["errorCode"], test.code);
        EXPECT_EQ(record["reason"], test.reason);
    }
    EXPECT_THAT(*m_executor.calls, IsEmpty());
    EXPECT_THAT(audit_lines(), SizeIs(std::size(cases)));
}

TEST_F(Invocation, direct_calls_run_every_enabled_alias)
{
    auto const hybrid = catalogue(25);
    auto const routed = catalog::tool_search::build_routed_catalog(catalog::index_enabled_tools(hybrid));
    ASSERT_TRUE(routed.hybrid);
    auto const alias = alias_of(hybrid, "tool_24");
    for (auto const& tool : routed.tools)
        ASSERT_NE(tool["name"], alias) << "tool_24 must be one of the unpinned tools";

    auto const result = invoke(hybrid, { { "name", alias } });
    EXPECT_EQ(payload(result), (Json { { "ran", "tool_24" } }));
    ASSERT_THAT(*m_executor.calls, SizeIs(1));
    EXPECT_EQ(m_executor.calls->front().arguments, nullptr);
    auto const record = last_audit();
    EXPECT_EQ(record["alias"], alias);
    EXPECT_EQ(record["provider"], "http");
    EXPECT_EQ(record["tool"], "tool_24");
    EXPECT_EQ(record["outcome"], "ok");
    EXPECT_FALSE(record.contains("errorCode"));
    EXPECT_FALSE(record.contains("reason"));
}

TEST_F(Invocation, search_limits)
{
    auto const hybrid = catalogue(25);
    auto search = [&](Json arguments) {
        return invoke(hybrid, { { "name", "desktop_mcp_search_tools" }, { "arguments", std::move(arguments) } });
    };
    auto const unlimited = search({ { "query", "tool" } });
    EXPECT_FALSE(unlimited.contains("isError"));
    EXPECT_EQ(search({ { "query", "tool" }, { "limit", -1 } }), unlimited);
    EXPECT_EQ(search({ { "query", "tool" }, { "limit", 2.5 } }), unlimited);
    EXPECT_NE(search({ { "query", "tool" }, { "limit", 1 } }), unlimited);
    EXPECT_EQ(search({ { "query", "tool" }, { "limit", 1 } }),
        text_result(catalog::tool_search::search_tools(catalog::index_enabled_tools(hybrid), "tool", 1)));
    EXPECT_EQ(search("tool"), text_result(catalog::tool_search::search_tools(catalog::index_enabled_tools(hybrid), "", std::nullopt)));
    auto const record = last_audit();
    EXPECT_EQ(record["provider"], "metaGateway");
    EXPECT_EQ(record["tool"], "search_tools");
    EXPECT_EQ(record["outcome"], "ok");
}

TEST_F(Invocation, invoke_resolves_aliases_and_unique_raw_names)
{
    auto connections = catalogue(25);
    connections.push_back(http_connection("00000000-0000-4000-8000-000000000002", "Mail", { "tool_00", "send" }));
    auto invoke_meta = [&](Json arguments) {
        return invoke(connections, { { "name", "desktop_mcp_invoke_tool" }, { "arguments", std::move(arguments) } });
    };

    // A raw name that only one connection offers runs, the inner arguments absent becoming {}.
    EXPECT_EQ(payload(invoke_meta({ { "tool_name", " send " } })), (Json { { "ran", "send" } }));
    EXPECT_EQ(m_executor.calls->back().connection, "Mail");
    EXPECT_EQ(m_executor.calls->back().arguments, Json::object());
    auto record = last_audit();
    EXPECT_EQ(record["alias"], alias_of({ connections[1] }, "send"));
    EXPECT_EQ(record["provider"], "http");
    EXPECT_EQ(record["tool"], "send");
    EXPECT_EQ(record["argKeys"], Json::array());

    // An alias with inner arguments null, then with inner arguments: the audit names the alias and inner keys.
    auto const alias = alias_of(connections, "tool_24");
    invoke_meta({ { "tool_name", alias }, { "arguments", nullptr } });
    EXPECT_EQ(m_executor.calls->back().arguments, Json::object());
    invoke_meta({ { "tool_name", alias }, { "arguments", { { "query", "q" }, { "page", 2 } } } });
    EXPECT_EQ(m_executor.calls->back().tool, "tool_24");
    EXPECT_EQ(m_executor.calls->back().arguments, (Json { { "query", "q" }, { "page", 2 } }));
    record = last_audit();
    EXPECT_EQ(record["alias"], alias);
    EXPECT_EQ(record["argKeys"], Json::array({ "page", "query" }));
    EXPECT_EQ(record["tool"], "tool_24");

    // Two connections offer "tool_00": not found, with candidates and the retry hint.
    auto const calls_before = m_executor.calls->size();
    auto const ambiguous = invoke_meta({ { "tool_name", "tool_00" } });
    EXPECT_EQ(m_executor.calls->size(), calls_before);
    EXPECT_EQ(ambiguous["isError"], true);
    auto const answer = payload(ambiguous);
    EXPECT_EQ(answer["error"], "tool_not_found");
    EXPECT_EQ(answer["requested"], "tool_00");
    EXPECT_FALSE(answer["candidates"].empty());
    EXPECT_LE(answer["candidates"].size(), 3u);
    EXPECT_THAT(answer["hint"].get<std::string>(), HasSubstr("Immediately retry desktop_mcp_invoke_tool"));
    record = last_audit();
    EXPECT_EQ(record["errorCode"], "tool_not_found");
    EXPECT_EQ(record["reason"], "tool_not_found");
    EXPECT_EQ(record["alias"], "desktop_mcp_invoke_tool");

    // Nothing similar: the other hint.
    auto const unknown = payload(invoke_meta({ { "tool_name", "\xe2\x98\x83\xe2\x98\x83" } }));
    EXPECT_EQ(unknown["candidates"], Json::array());
    EXPECT_EQ(unknown["hint"], "Tool not found or disabled. Call desktop_mcp_search_tools with broader keywords to find enabled tools.");
}

TEST_F(Invocation, a_requested_name_of_400000_characters_is_suggested_for_on_its_first_256)
{
    auto connections = catalogue(25);
    std::string const long_name(256, 'q');
    connections.push_back(http_connection("00000000-0000-4000-8000-000000000002", "Long", { long_name }));
    auto const answer = payload(invoke(connections,
        { { "name", "desktop_mcp_invoke_tool" }, { "arguments", { { "tool_name", long_name + std::string(400'000, 'z') } } } }));
    EXPECT_EQ(answer["error"], "tool_not_found");
    EXPECT_EQ(answer["requested"], std::string(64, 'q'));
    ASSERT_FALSE(answer["candidates"].empty());
    EXPECT_EQ(answer["candidates"][0]["tool_name"], alias_of(connections, long_name));
}

TEST_F(Invocation, failures_of_the_tool_are_results_with_a_redacted_reason)
{
    m_executor.answer = [](ExecutedCall const& call) {
        return InvokeOutcome::err("stdio", call.tool, "stdio_rpc_error",
            "request failed: token=hunter2 header Bearer sk-planted-secret", std::nullopt);
    };
    auto const connections = catalogue(3);
    auto const result = invoke(connections, { { "name", alias_of(connections, "tool_01") }, { "arguments", { { "a", 1 } } } });
    EXPECT_EQ(result["isError"], true);
    auto const record = last_audit();
    EXPECT_EQ(record["reason"], "request failed: [redacted] header Bearer [redacted]");
    EXPECT_EQ(record["provider"], "stdio");
    auto const file = kestrin::testing::read_file(audit_path());
    EXPECT_THAT(file, ::testing::Not(HasSubstr("hunter2")));
    EXPECT_THAT(file, ::testing::Not(HasSubstr("sk-planted-secret")));
}

TEST_F(Invocation, without_an_audit_path_or_with_a_blocked_one_calls_are_answered)
{
    auto const connections = catalogue(3);
    auto const alias = alias_of(connections, "tool_00");
    EXPECT_EQ(payload(invoke(connections, { { "name", alias } }, false)), (Json { { "ran", "tool_00" } }));
    EXPECT_FALSE(std::filesystem::exists(m_directory / "runtime"));

    kestrin::testing::write_file(m_directory / "runtime", "not a directory");
    EXPECT_EQ(payload(invoke(connections, { { "name", alias } })), (Json { { "ran", "tool_00" } }));
}

TEST_F(Invocation, a_cancelled_call_writes_no_audit_line)
{
    m_executor.delay = 30s;
    m_executor.started = std::make_shared<std::promise<void>>();
    auto started = m_executor.started->get_future();
    auto const connections = catalogue(3);
    asio::cancellation_signal signal;
    std::promise<void> finished;
    // The signal is emitted where the call runs, as asio requires.
    auto const strand = shared::async::serialised(m_runtime.executor());
    asio::co_spawn(strand,
        calls::invoke_tool(connections, Json { { "name", alias_of(connections, "tool_00") } }, audit_path(), nullptr,
            m_state, m_executor.executor()),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Json) { finished.set_value(); }));
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(std::filesystem::exists(audit_path()));
}

}
}
