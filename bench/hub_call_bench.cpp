// What the hub adds to a robot's call of a remote tool. The robot's tools/call goes over one kept-alive TLS
// connection to the hub, which fetches the key from a fake daemon, reads the connection list, runs the call on an
// in-process fake MCP server (initialize, tools/call, DELETE) and appends the audit line. The reference is the
// same initialize, tools/call and DELETE sent straight to that server in the same run. Goal: the hub adds at most
// 50 µs at the median. The hub's own steps are also timed alone, so that a missed goal shows where the time goes.

#include "medians.h"
#include "modules/local_mcp/calls/audit.h"
#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/lan/bridge.h"
#include "modules/local_mcp/remote/upstream.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"
#include "support_hub/hub_fixture.h"
#include "support_mcp/mcp_server.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace local_mcp = kestrin::modules::local_mcp;
namespace asio = kestrin::shared::async::asio;
using kestrin::shared::json::Json;

// The hub, its daemon and the tool server, shared by every benchmark of the run.
struct Rig {
    Rig()
        : app(kestrin::shell::testing::FakeApp::Options { .worker_count = 3, .app_data_dir = directory.path() })
    {
        state = std::make_shared<local_mcp::store::LocalMcpState>(app.runtime().executor(),
            local_mcp::store::LocalMcpContext { .keychain = std::make_shared<kestrin::platform::keychain::FakeKeychain>() });
        app.manage(state);

        local_mcp::store::Connection connection;
        connection.id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
        connection.name = "Weather";
        connection.endpoint = server.url();
        connection.enabled = true;
        connection.tools.push_back(Json { { "name", "forecast" }, { "description", "The forecast" }, { "inputSchema", { { "type", "object" } } } });
        if (!local_mcp::store::persist(app, { connection }))
            fail("cannot write the connection list");
        alias = local_mcp::catalog::resolved_catalog_entries({ connection }).at(0).alias;

        auto environment = std::make_shared<kestrin::shared::env::MapEnvironment>();
        environment->set("KESTRIN_RUNTIME_CONTROL_PORT", std::to_string(daemon.port()));
        options.control.environment = environment;
        options.bind_address = "127.0.0.1";
        options.certificate_port = 0;
        options.rpc_port = 0;
        options.execute = local_mcp::calls::execute_tool;
        auto started = local_mcp::lan::start_listeners(app, state->changes.subscribe(), options);
        if (!started)
            fail(started.error().message);
        robot = Robot { started->rpc_port, started->ca_pem };

        // A second pair of listeners whose key fetch reads a one-line socket table instead of the kernel's.
        auto canned = options;
        canned.control.listener_reader = [port = daemon.port()](std::uint16_t) -> std::optional<std::vector<local_mcp::lan::ListeningSocket>> {
            return local_mcp::lan::proc_net_listeners(
                fmt::format("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                            "   0: 0100007F:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 00000000 {:5}        0 1 1\n",
                    port, ::getuid()),
                "");
        };
        auto started_canned = local_mcp::lan::start_listeners(app, state->changes.subscribe(), canned);
        if (!started_canned)
            fail(started_canned.error().message);
        canned_robot = Robot { started_canned->rpc_port, started_canned->ca_pem };
        auto control = local_mcp::lan::ControlClient::build(options.control);
        auto canned_control = local_mcp::lan::ControlClient::build(canned.control);
        if (!control || !canned_control)
            fail("cannot build the key client");
        key_client = std::make_shared<local_mcp::lan::ControlClient const>(std::move(*control));
        canned_key_client = std::make_shared<local_mcp::lan::ControlClient const>(std::move(*canned_control));
    }

    [[noreturn]] static void fail(std::string const& why)
    {
        std::fprintf(stderr, "hub_call_bench: %s\n", why.c_str());
        std::exit(1);
    }

    // The robot's kept-alive connection to one pair of listeners; it connects again, as the robot does, when the
    // hub closed it for idling through the other benchmarks.
    struct Robot {
        std::uint16_t port { 0 };
        std::string ca_pem;
        std::unique_ptr<kestrin::testing::RobotClient> client;

        kestrin::testing::HttpReply post(std::string const& target, std::string const& body, std::string const& authorization)
        {
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (!client || attempt > 0)
                    client = std::make_unique<kestrin::testing::RobotClient>(port, ca_pem);
                if (!client->connected())
                    fail("the robot's TLS handshake failed");
                auto reply = client->post(target, body, authorization);
                if (reply.status != 0)
                    return reply;
            }
            fail("the robot's connection failed twice");
        }
    };

    Json rpc(Json request, bool canned_tables = false)
    {
        auto reply = (canned_tables ? canned_robot : robot)
                         .post(std::string(local_mcp::lan::kRpcPath), request.dump(), "Bearer " + kestrin::testing::FakeDaemon::default_key());
        if (reply.status != 200)
            fail("the hub answered " + std::to_string(reply.status));
        return Json::parse(reply.body);
    }

    template<typename T>
    T run(kestrin::shared::async::Task<T> task)
    {
        return asio::co_spawn(app.runtime().executor(), std::move(task), asio::use_future).get();
    }

    kestrin::testing::TempDir directory;
    kestrin::testing::FakeMcpServer server;
    kestrin::testing::FakeDaemon daemon;
    kestrin::shell::testing::FakeApp app;
    std::shared_ptr<local_mcp::store::LocalMcpState> state;
    local_mcp::lan::ServiceOptions options;
    std::string alias;
    Robot robot;
    Robot canned_robot;
    std::shared_ptr<local_mcp::lan::ControlClient const> key_client;
    std::shared_ptr<local_mcp::lan::ControlClient const> canned_key_client;
};

std::unique_ptr<Rig>& rig_holder()
{
    static std::unique_ptr<Rig> instance;
    return instance;
}

// Made on first use, so that listing the benchmarks starts nothing; taken down before main returns.
Rig& rig()
{
    if (!rig_holder())
        rig_holder() = std::make_unique<Rig>();
    return *rig_holder();
}

using kestrin::bench::medians;
using kestrin::bench::timed;

void hub_tool_call(benchmark::State& state)
{
    auto& hub = rig();
    bool const canned = state.range(0) == 1;
    Json const request { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "tools/call" },
        { "params", { { "name", hub.alias }, { "arguments", { { "city", "Hangzhou" } } } } } };
    timed(state, canned ? "hub, socket table canned" : "hub", [&] {
        auto answer = hub.rpc(request, canned);
        if (!answer.contains("result") || answer["result"].value("isError", false))
            Rig::fail("the tool call failed: " + answer.dump());
    });
}

kestrin::shared::async::Task<bool> direct_call(std::string endpoint)
{
    auto session = co_await local_mcp::remote::initialize(std::move(endpoint), std::nullopt);
    if (!session)
        co_return false;
    auto result = co_await local_mcp::remote::call_tool(*session, "forecast", Json { { "city", "Hangzhou" } });
    co_await local_mcp::remote::close_session(*session);
    co_return result.has_value();
}

void direct_tool_call(benchmark::State& state)
{
    auto& hub = rig();
    timed(state, "direct", [&] {
        if (!hub.run(direct_call(hub.server.url())))
            Rig::fail("the direct call failed");
    });
}

// The hub's fixed part of every request: TLS, the key, the connection list, the answer.
void hub_unknown_method(benchmark::State& state)
{
    auto& hub = rig();
    bool const canned = state.range(0) == 1;
    Json const request { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "ping" } };
    timed(state, canned ? "hub, method not found, socket table canned" : "hub, method not found",
        [&] { benchmark::DoNotOptimize(hub.rpc(request, canned)); });
}

// The robot's TLS round trip alone: a path the hub refuses before any other step.
void hub_refused_at_once(benchmark::State& state)
{
    auto& hub = rig();
    timed(state, "hub, refused at once", [&] {
        if (hub.robot.post("/elsewhere", "", "").status != 404)
            Rig::fail("the hub did not refuse the path");
    });
}

// Blocking, as the hub's blocking pool runs it; with the kernel's socket tables or a canned one.
void key_fetch(benchmark::State& state)
{
    auto& hub = rig();
    bool const canned = state.range(0) == 1;
    auto const& client = canned ? hub.canned_key_client : hub.key_client;
    timed(state, canned ? "key fetch, socket table canned" : "key fetch", [&] {
        if (!client->fetch_key())
            Rig::fail("no key");
    });
}

// The same from a coroutine of the runtime, with the hop to the blocking pool and back.
void key_fetch_from_runtime(benchmark::State& state)
{
    auto& hub = rig();
    timed(state, "key fetch from the runtime, socket table canned", [&] {
        if (!hub.run(local_mcp::lan::fetch_desktop_mcp_key(hub.canned_key_client)))
            Rig::fail("no key");
    });
}

std::string read_whole(char const* path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Who listens on the daemon's port, as the key fetch asks it for each new connection, and as the kernel's
// socket tables tell it.
void listener_check(benchmark::State& state)
{
    auto& hub = rig();
    bool const tables = state.range(0) == 1;
    timed(state, tables ? "socket table check" : "socket diagnostics check", [&] {
        auto const listeners = tables ? local_mcp::lan::proc_net_listeners(read_whole("/proc/net/tcp"), read_whole("/proc/net/tcp6"))
                                      : local_mcp::lan::kernel_listeners(hub.daemon.port()).value_or(std::vector<local_mcp::lan::ListeningSocket> {});
        benchmark::DoNotOptimize(local_mcp::lan::listener_owned_by(listeners, hub.daemon.port(), ::getuid()));
    });
}

// The hand-offs every step above pays: a task on the runtime, and from there a job on the blocking pool.
void runtime_round_trip(benchmark::State& state)
{
    auto& hub = rig();
    timed(state, "runtime round trip", [&] { benchmark::DoNotOptimize(hub.run([]() -> kestrin::shared::async::Task<int> { co_return 1; }())); });
}

void blocking_pool_round_trip(benchmark::State& state)
{
    auto& hub = rig();
    timed(state, "runtime and blocking pool round trip", [&] {
        benchmark::DoNotOptimize(hub.run([]() -> kestrin::shared::async::Task<int> { co_return co_await kestrin::shared::async::spawn_blocking([] { return 1; }); }()));
    });
}

void read_connections(benchmark::State& state)
{
    auto& hub = rig();
    timed(state, "connection list read", [&] { benchmark::DoNotOptimize(local_mcp::store::read_connections(hub.app, hub.state->providers())); });
}

void audit_append(benchmark::State& state)
{
    auto& hub = rig();
    auto const path = hub.directory / "bench-audit.jsonl";
    Json const arguments { { "city", "Hangzhou" } };
    timed(state, "audit append", [&] {
        auto record = local_mcp::calls::audit::build_record(hub.alias, "http", "forecast", arguments, 1, true, std::nullopt, std::nullopt);
        local_mcp::calls::audit::append_entry_with_limit(path, record, local_mcp::calls::audit::kAuditLimitBytes);
    });
}

// The kernel-table runs come first: every call leaves closed connections behind (TIME_WAIT), and the tables,
// and so the socket check, grow with them during the run.
BENCHMARK(hub_tool_call)->Arg(0)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(hub_unknown_method)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(hub_refused_at_once)->Unit(benchmark::kMicrosecond);
BENCHMARK(key_fetch)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(listener_check)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(direct_tool_call)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(hub_tool_call)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(hub_unknown_method)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(key_fetch)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(key_fetch_from_runtime)->Unit(benchmark::kMicrosecond);
BENCHMARK(runtime_round_trip)->Unit(benchmark::kMicrosecond);
BENCHMARK(blocking_pool_round_trip)->Unit(benchmark::kMicrosecond);
BENCHMARK(read_connections)->Unit(benchmark::kMicrosecond);
BENCHMARK(audit_append)->Unit(benchmark::kMicrosecond);

}

int main(int argc, char** argv)
{
    if (!kestrin::bench::run_benchmarks(argc, argv))
        return 1;
    rig_holder().reset();

    auto const& values = medians();
    auto const median = [](std::string const& name) { return kestrin::bench::median_of(name) * 1e6; };
    std::printf("\nmedians in microseconds:\n");
    for (auto const& [name, seconds] : values)
        std::printf("  %-30s %10.1f\n", name.c_str(), seconds * 1e6);
    auto const hub = median("hub");
    auto const direct = median("direct");
    if (hub > 0 && direct > 0) {
        auto const added = hub - direct;
        std::printf("\nrobot call through the hub %.1f us, the same calls sent directly %.1f us: the hub adds %.1f us (ratio %.3f); goal at most 50 us: %s\n",
            hub, direct, added, hub / direct, added <= 50.0 ? "met" : "missed");
    }
    if (auto const canned = median("hub, socket table canned"); canned > 0 && direct > 0)
        std::printf("with a canned socket table the hub adds %.1f us (ratio %.3f)\n", canned - direct, canned / direct);
    std::printf("key fetch alone %.1f us (%.1f us with a canned socket table), audit append alone %.1f us\n", median("key fetch"),
        median("key fetch, socket table canned"), median("audit append"));
    // What no hub can save: the reference hands its calls to the runtime and back, the hub instead answers the
    // robot over TLS, fetches the key for each request and waits for the audit append on the blocking pool.
    auto const tls = median("hub, refused at once");
    auto const runtime = median("runtime round trip");
    auto const key = median("key fetch from the runtime, socket table canned");
    auto const pool = median("runtime and blocking pool round trip");
    if (tls > 0 && runtime > 0 && key > 0 && pool > 0) {
        std::printf("steps every call must take: the robot's TLS round trip %.1f us instead of the reference's runtime round trip %.1f us, "
                    "the key fetch %.1f us and the audit's blocking-pool round trip %.1f us (each less the runtime round trip its timing includes): at least %.1f us on this machine\n",
            tls, runtime, key - runtime, pool - runtime, tls - runtime + (key - runtime) + (pool - runtime));
    }
    return 0;
}
