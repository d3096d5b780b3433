#pragma once
// A tool hub for Feishu tests: the fake client on PATH, a fake application whose data directory holds a real
// local-mcp.json, the hub's state with a monotonic clock the test moves, and calls of Feishu tools through the
// hub's tool invocation.

#include "fake_cli.h"
#include "modules/local_mcp/calls/builtin_executor.h"
#include "modules/local_mcp/store/state.h"
#include "shell/testing/fake_app.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace kestrin::modules::local_mcp::feishu::testing {

inline constexpr char kConnectionId[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// The answer of "auth status" for a signed-in, verified user.
shared::json::Json signed_in(std::string open_id, std::string scope = "");

class FeishuHub {
public:
    FeishuHub();

    // local-mcp.json with one Feishu connection (kConnectionId) whose record takes `extra` members.
    void write_connection(std::vector<std::string> capabilities, shared::json::Json extra = shared::json::Json::object());
    std::vector<store::Connection> connections();
    std::vector<std::string> tool_names();
    // The MCP result of a call of the Feishu connection's tool through the hub's invocation.
    shared::json::Json call(std::string const& tool, shared::json::Json arguments);
    static shared::json::Json payload(shared::json::Json const& result);
    shared::json::Json last_audit() const;
    std::filesystem::path config() const { return data.path() / "local-mcp.json"; }

    // Moves the hub's monotonic clock.
    void advance(std::chrono::milliseconds step) { m_offset->fetch_add(step.count()); }

    FakeCli cli;
    kestrin::testing::TempDir data;
    shell::testing::FakeApp app { shell::testing::FakeApp::Options { .app_data_dir = data.path() } };
    FeishuTimings timings;

private:
    std::shared_ptr<std::atomic<std::int64_t>> m_offset = std::make_shared<std::atomic<std::int64_t>>(0);

public:
    std::shared_ptr<store::LocalMcpState> state;
};

}
