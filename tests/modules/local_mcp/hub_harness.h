#pragma once
// A tool hub on 127.0.0.1 for tests: an application with its data directory and hub state, a fake daemon
// handing out the key, and both listeners on port 0 with shortened limits.

#include "lib/invoke_handler.h"
#include "modules/local_mcp/lan/bridge.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"
#include "support_hub/hub_fixture.h"

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <future>

namespace kestrin::modules::local_mcp::testing {

using shared::json::Json;

inline store::Connection http_connection(std::string name, std::vector<std::string> tools)
{
    store::Connection connection;
    connection.id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    connection.name = std::move(name);
    connection.endpoint = "http://127.0.0.1:9/mcp";
    connection.enabled = true;
    connection.disabled_tools = std::vector<std::string> {};
    for (auto& tool : tools)
        connection.tools.push_back(Json { { "name", tool }, { "description", "Tool " + tool } });
    return connection;
}

class HubHarness {
public:
    HubHarness()
        : m_app(shell::testing::FakeApp::Options { .worker_count = 3, .app_data_dir = m_directory.path() })
    {
        m_state = std::make_shared<store::LocalMcpState>(m_app.runtime().executor(),
            store::LocalMcpContext { .keychain = std::make_shared<platform::keychain::FakeKeychain>() });
        m_app.manage(m_state);
        auto environment = std::make_shared<shared::env::MapEnvironment>();
        environment->set("KESTRIN_RUNTIME_CONTROL_PORT", std::to_string(daemon.port()));
        options.control.environment = environment;
        options.bind_address = "127.0.0.1";
        options.certificate_port = 0;
        options.rpc_port = 0;
        options.execute = [this](std::shared_ptr<store::Connection const> connection, std::string tool, Json arguments,
                              shell::AppHandle*, std::shared_ptr<store::LocalMcpState>) -> shared::async::Task<calls::InvokeOutcome> {
            ++tools_started;
            if (tool_delay.count() > 0) {
                shared::async::Timer timer(co_await shared::async::asio::this_coro::executor, tool_delay);
                co_await timer.async_wait();
            }
            co_return calls::InvokeOutcome::ok(std::string(to_string(connection->provider)), tool,
                calls::text_result(Json { { "ran", tool }, { "arguments", arguments } }));
        };
    }

    // Starts the listeners with `options`.
    ::testing::AssertionResult start()
    {
        auto started = lan::start_listeners(m_app, m_state->changes.subscribe(), options);
        if (!started)
            return ::testing::AssertionFailure() << started.error().message;
        listening = *started;
        return ::testing::AssertionSuccess();
    }

    void write_connections(std::vector<store::Connection> const& connections)
    {
        ASSERT_TRUE(store::persist(m_app, connections).has_value());
    }
    std::filesystem::path audit_path() const { return m_directory / "runtime" / "logs" / "local-mcp.jsonl"; }
    std::filesystem::path data_dir() const { return m_directory.path(); }

    shell::testing::FakeApp& app() { return m_app; }
    store::LocalMcpState& state() { return *m_state; }
    std::shared_ptr<store::LocalMcpState> state_handle() { return m_state; }

    // Calls a page command through the dispatcher, as the page does: {"ok": whether it resolved, "value": its answer}.
    Json command(std::string name, Json arguments)
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(lib::invoke_handler(
            shell::Call(m_app, std::move(name), std::move(arguments), [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return Json { { "ok", false }, { "value", "no answer" } };
        auto value = reply.get();
        return Json { { "ok", value.outcome == shell::Outcome::Resolved }, { "value", Json::parse(value.json) } };
    }

    // Runs `task` on the application's runtime and waits for it.
    template<typename T>
    T run(shared::async::Task<T> task)
    {
        return shared::async::asio::co_spawn(shared::async::serialised(m_app.runtime().executor()), std::move(task), shared::async::asio::use_future).get();
    }

    kestrin::testing::FakeDaemon daemon;
    lan::ServiceOptions options;
    lan::Listening listening;
    std::chrono::milliseconds tool_delay { 0 };
    // How many tool calls have reached the executor, for a test that acts while one runs.
    std::atomic<int> tools_started { 0 };

private:
    kestrin::testing::TempDir m_directory;
    shell::testing::FakeApp m_app;
    std::shared_ptr<store::LocalMcpState> m_state;
};

}
