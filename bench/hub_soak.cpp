// Whether finished connections leave memory behind in the hub. A peer without the key makes 20,000 TLS
// connections (the count is the first argument) to the hub's tool-call listener on 127.0.0.1, each one a handshake
// and a request the hub refuses; the program's resident memory is printed after a warm-up and at the end, with
// the growth per connection, and the number of hub-change waits still registered once every connection ended.
// Flat means a growth per connection far below the size of one connection's state (about a kilobyte).

#include "modules/local_mcp/lan/bridge.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"
#include "support_hub/hub_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace local_mcp = kestrin::modules::local_mcp;

[[noreturn]] void fail(std::string const& why)
{
    std::fprintf(stderr, "hub_soak: %s\n", why.c_str());
    std::exit(1);
}

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    }
    fail("no VmRSS in /proc/self/status");
}

}

int main(int argc, char** argv)
{
    long const count = argc > 1 ? std::atol(argv[1]) : 20'000;
    long const warm_up = std::min(count, 1'000L);
    if (count <= 0)
        fail("the count must be positive");

    kestrin::testing::TempDir directory;
    kestrin::testing::FakeDaemon daemon;
    kestrin::shell::testing::FakeApp app(kestrin::shell::testing::FakeApp::Options { .worker_count = 3, .app_data_dir = directory.path() });
    auto state = std::make_shared<local_mcp::store::LocalMcpState>(app.runtime().executor(),
        local_mcp::store::LocalMcpContext { .keychain = std::make_shared<kestrin::platform::keychain::FakeKeychain>() });
    app.manage(state);
    auto environment = std::make_shared<kestrin::shared::env::MapEnvironment>();
    environment->set("KESTRIN_RUNTIME_CONTROL_PORT", std::to_string(daemon.port()));
    local_mcp::lan::ServiceOptions options;
    options.control.environment = environment;
    options.bind_address = "127.0.0.1";
    options.certificate_port = 0;
    options.rpc_port = 0;
    auto started = local_mcp::lan::start_listeners(app, state->changes.subscribe(), options);
    if (!started)
        fail(started.error().message);

    auto const body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    auto connect = [&] {
        kestrin::testing::RobotClient peer(started->rpc_port, started->ca_pem);
        if (!peer.connected())
            fail("the TLS handshake failed");
        if (peer.post(std::string(local_mcp::lan::kRpcPath), body, "").status == 200)
            fail("the hub served a peer without the key");
    };
    // Every connection's state is gone once no wait on the hub's changes is left.
    auto settle = [&] {
        auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (state->changes.waiting() > 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return state->changes.waiting();
    };

    auto const started_at = std::chrono::steady_clock::now();
    for (long index = 0; index < warm_up; ++index)
        connect();
    settle();
    long const before = resident_kib();
    for (long index = warm_up; index < count; ++index)
        connect();
    auto const left_waiting = settle();
    long const after = resident_kib();
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();

    long const measured = count - warm_up;
    std::printf("connections: %ld (%ld after a warm-up of %ld) in %.1f s\n", count, measured, warm_up, seconds);
    std::printf("resident memory: %ld KiB after the warm-up, %ld KiB at the end\n", before, after);
    if (measured > 0)
        std::printf("growth per connection: %.1f bytes\n", static_cast<double>(after - before) * 1024.0 / static_cast<double>(measured));
    std::printf("hub-change waits still registered: %zu\n", left_waiting);
    return left_waiting == 0 ? 0 : 1;
}
