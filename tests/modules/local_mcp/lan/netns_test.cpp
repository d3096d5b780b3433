// The peer filter on the real bind address: clients in a network namespace, joined to this one by a veth pair,
// reach the listeners from a private address and from one outside the accepted ranges. Needs root and iproute2;
// skipped where the machine refuses a network namespace.

#include "modules/local_mcp/hub_harness.h"
#include "shared/spawn.h"
#include "shared/text.h"
#include "support/test_command.h"

#include <unistd.h>

namespace kestrin::modules::local_mcp {
namespace {

using namespace std::chrono_literals;

// Connects from `source` to `target`:`port`, sends a request head and prints "closed" when the server closed
// without a byte, "answered" when it sent something.
constexpr char kClient[] = R"(
import socket, sys
source, target, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket()
s.settimeout(5)
s.bind((source, 0))
s.connect((target, port))
s.sendall(b'POST /desktop-mcp/v1/certificate HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n')
try:
    data = s.recv(1)
except ConnectionResetError:
    data = b''
print('answered' if data else 'closed')
)";

bool run(std::vector<std::string> argv, std::string* output = nullptr)
{
    auto command = kestrin::testing::test_command(std::move(argv));
    command.deadline = std::chrono::steady_clock::now() + 20s;
    auto result = shared::process::run(command);
    if (!result || !result->success())
        return false;
    if (output)
        *output = result->stdout_bytes;
    return true;
}

class NetworkNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        auto const suffix = std::to_string(::getpid() % 100000);
        m_namespace = "khub" + suffix;
        m_host_link = "khh" + suffix;
        m_peer_link = "khp" + suffix;
        if (!run({ "ip", "netns", "add", m_namespace }))
            GTEST_SKIP() << "no network namespace on this machine";
        m_created = true;
        ASSERT_TRUE(run({ "ip", "link", "add", m_host_link, "type", "veth", "peer", "name", m_peer_link }));
        ASSERT_TRUE(run({ "ip", "link", "set", m_peer_link, "netns", m_namespace }));
        ASSERT_TRUE(run({ "ip", "addr", "add", "192.168.77.1/24", "dev", m_host_link }));
        ASSERT_TRUE(run({ "ip", "addr", "add", "100.64.0.1/24", "dev", m_host_link }));
        ASSERT_TRUE(run({ "ip", "link", "set", m_host_link, "up" }));
        for (auto const& address : { "192.168.77.2/24", "100.64.0.2/24" })
            ASSERT_TRUE(run({ "ip", "netns", "exec", m_namespace, "ip", "addr", "add", address, "dev", m_peer_link }));
        ASSERT_TRUE(run({ "ip", "netns", "exec", m_namespace, "ip", "link", "set", m_peer_link, "up" }));
    }

    void TearDown() override
    {
        if (!m_created)
            return;
        static_cast<void>(run({ "ip", "link", "del", m_host_link }));
        static_cast<void>(run({ "ip", "netns", "del", m_namespace }));
    }

    std::string client(std::string const& source, std::string const& target, std::uint16_t port)
    {
        std::string output;
        if (!run({ "ip", "netns", "exec", m_namespace, "/usr/bin/python3", "-c", kClient, source, target, std::to_string(port) }, &output))
            return "failed";
        return std::string(shared::text::trim(output));
    }

    std::string m_namespace;
    std::string m_host_link;
    std::string m_peer_link;
    bool m_created { false };
};

TEST_F(NetworkNamespace, peers_outside_the_ranges_are_closed_on_the_real_bind_address)
{
    testing::HubHarness hub;
    hub.write_connections({ testing::http_connection("Notes", { "search" }) });
    hub.options.bind_address = "0.0.0.0";
    ASSERT_TRUE(hub.start());
    auto const port = hub.listening.certificate_port;
    // The links take a moment to come up.
    std::string served;
    static_cast<void>(kestrin::testing::eventually([&] {
        served = client("192.168.77.2", "192.168.77.1", port);
        return served == "answered";
    }));
    EXPECT_EQ(served, "answered");
    EXPECT_EQ(client("100.64.0.2", "100.64.0.1", port), "closed");
    EXPECT_EQ(client("100.64.0.2", "100.64.0.1", hub.listening.rpc_port), "closed");
}

}
}
