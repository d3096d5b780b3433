// The hub's listeners on real loopback sockets: TLS, the certificate endpoint, connection limits and time-outs,
// graceful closing on a hub change, and start-up failures.

#include "modules/local_mcp/lan/bridge.h"

#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/hub_harness.h"
#include "shared/log.h"
#include "shared/socket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

namespace kestrin::modules::local_mcp {
namespace {

using kestrin::testing::closed_without_a_byte;
using kestrin::testing::eventually;
using kestrin::testing::FakeDaemon;
using kestrin::testing::RobotClient;
using kestrin::testing::TlsOptions;
using namespace std::chrono_literals;
using shared::json::Json;
using testing::HubHarness;
using ::testing::HasSubstr;
using ::testing::SizeIs;
namespace asio = shared::async::asio;
using tcp = asio::ip::tcp;

std::string const kNonce = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
Json const kList = { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "tools/list" } };

class Listeners : public ::testing::Test {
protected:
    void SetUp() override { m_hub.write_connections({ testing::http_connection("Notes", { "search", "read" }) }); }

    std::uint16_t certificate_port() const { return m_hub.listening.certificate_port; }
    std::uint16_t rpc_port() const { return m_hub.listening.rpc_port; }
    std::unique_ptr<RobotClient> robot(TlsOptions options = {})
    {
        return std::make_unique<RobotClient>(rpc_port(), m_hub.listening.ca_pem, options);
    }

    HubHarness m_hub;
};

TEST_F(Listeners, the_robot_fetches_the_certificate_and_calls_tools)
{
    ASSERT_TRUE(m_hub.start());
    auto const reply = kestrin::testing::fetch_certificate(certificate_port(), kNonce);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.certificate, m_hub.listening.ca_pem);
    EXPECT_EQ(reply.proof, kestrin::testing::robot_proof(FakeDaemon::default_key(), kNonce, reply.certificate));
    // The same proof while the program runs.
    EXPECT_EQ(kestrin::testing::fetch_certificate(certificate_port(), kNonce).proof, reply.proof);

    auto client = robot();
    ASSERT_TRUE(client->connected());
    EXPECT_EQ(client->peer_certificate_count(), 1);
    for (int round = 0; round < 3; ++round) {
        auto const listed = client->rpc(kList, FakeDaemon::default_key());
        ASSERT_EQ(listed.status, 200);
        EXPECT_EQ(listed.content_type, "application/json");
        EXPECT_TRUE(listed.keep_alive);
        EXPECT_THAT(Json::parse(listed.body)["result"]["tools"], SizeIs(2));
    }
}

// Whether the process sleeps (state "S" in /proc/<pid>/stat): past its loader, which holds libraries open for a moment.
bool asleep(pid_t pid)
{
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(stat, line);
    auto const end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && line.compare(end_of_name, 3, ") S") == 0;
}

// What a child that closes nothing itself inherits (posix_spawn, not the spawn helper, which closes everything above
// 2 in its children): the child waits, so its /proc/<pid>/fd is read once exec has closed the close-on-exec ones and
// the loader has closed what it opened.
std::vector<std::string> inherited_by_a_child()
{
    pid_t pid = 0;
    char const* argv[] = { "/bin/sleep", "60", nullptr };
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        ADD_FAILURE() << "posix_spawn failed";
        return {};
    }
    auto const sleep_program = std::filesystem::canonical(argv[0]);
    auto const exe = std::filesystem::path("/proc") / std::to_string(pid) / "exe";
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    std::error_code error;
    while ((std::filesystem::read_symlink(exe, error) != sleep_program || !asleep(pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(std::filesystem::read_symlink(exe, error), sleep_program);
    auto inherited = kestrin::testing::describe_descriptors(kestrin::testing::descriptors_above_2(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return inherited;
}

TEST_F(Listeners, no_descriptor_of_the_hub_reaches_a_child)
{
    auto const before = inherited_by_a_child();
    ASSERT_TRUE(m_hub.start());
    // Connections held open, so the hub holds accepted sockets as well as its listeners (ours are close-on-exec).
    asio::io_context context;
    std::vector<tcp::socket> peers;
    for (auto port : { certificate_port(), rpc_port() }) {
        tcp::socket socket(context);
        ASSERT_FALSE(shared::socket::open(socket, tcp::v4()));
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
        peers.push_back(std::move(socket));
    }
    auto const held_by_the_hub = [&] {
        auto const ours = kestrin::testing::describe_descriptors(kestrin::testing::descriptors_above_2(::getpid()));
        return std::ranges::count_if(ours, [&](std::string const& what) {
            return what.ends_with(fmt::format("TCP socket on port {}", certificate_port())) || what.ends_with(fmt::format("TCP socket on port {}", rpc_port()));
        });
    };
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (held_by_the_hub() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(held_by_the_hub(), 4) << "two listeners and two accepted connections";
    EXPECT_EQ(inherited_by_a_child(), before);
}

TEST_F(Listeners, the_leaf_certificate)
{
    ASSERT_TRUE(m_hub.start());
    auto client = robot();
    ASSERT_TRUE(client->connected());
    auto const pem = client->peer_certificate_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_TRUE(leaf);
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, name, sizeof name);
    EXPECT_STREQ(name, "lumivox-desktop.local");
    X509_NAME_get_text_by_NID(X509_get_issuer_name(leaf), NID_commonName, name, sizeof name);
    EXPECT_STREQ(name, "Lumivox Desktop Local MCP");
    EXPECT_EQ(X509_check_host(leaf, "lumivox-desktop.local", 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr), 1);
    EXPECT_EQ(X509_check_ca(leaf), 0);
    EXPECT_EQ(X509_get_key_usage(leaf), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<std::uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_get_ext_by_NID(leaf, NID_basic_constraints, -1), -1);
    EXPECT_EQ(X509_get_signature_nid(leaf), NID_ecdsa_with_SHA256);
    X509_free(leaf);

    // The leaf chains to this run's CA only.
    auto other = lan::tls_identity();
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(RobotClient(rpc_port(), other->ca_pem).connected());
    EXPECT_FALSE(RobotClient(rpc_port(), m_hub.listening.ca_pem, TlsOptions { .server_name = "other.local" }).connected());
}

TEST_F(Listeners, tls_versions)
{
    ASSERT_TRUE(m_hub.start());
    EXPECT_FALSE(robot(TlsOptions { .max_version = TLS1_1_VERSION })->connected());
    EXPECT_TRUE(robot(TlsOptions { .min_version = TLS1_2_VERSION, .max_version = TLS1_2_VERSION })->connected());
    EXPECT_TRUE(robot(TlsOptions { .min_version = TLS1_3_VERSION, .max_version = TLS1_3_VERSION })->connected());
}

TEST_F(Listeners, certificate_requests)
{
    ASSERT_TRUE(m_hub.start());
    using kestrin::testing::plain_request;
    auto const path = std::string(lan::kCertificatePath);
    auto const nonce_body = [](Json nonce) { return Json { { "nonce", std::move(nonce) } }.dump(); };
    std::string upper = kNonce;
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    struct Case {
        char const* name;
        std::string method;
        std::string target;
        std::string body;
        int status;
    };
    std::string exactly_256 = nonce_body(kNonce);
    exactly_256.insert(1, "\"pad\":\"" + std::string(256 - exactly_256.size() - 9, 'p') + "\",");
    ASSERT_EQ(exactly_256.size(), 256u);
    Case const cases[] = {
        { "well formed", "POST", path, nonce_body(kNonce), 200 },
        { "a query is ignored", "POST", path + "?v=1", nonce_body(kNonce), 200 },
        { "GET", "GET", path, "", 404 },
        { "a trailing slash", "POST", path + "/", nonce_body(kNonce), 404 },
        { "upper-case nonce", "POST", path, nonce_body(upper), 400 },
        { "62 digits", "POST", path, nonce_body(kNonce.substr(2)), 400 },
        { "a number", "POST", path, nonce_body(5), 400 },
        { "an array", "POST", path, "[\"" + kNonce + "\"]", 400 },
        { "not JSON", "POST", path, "nonce", 400 },
        { "256 bytes", "POST", path, exactly_256, 200 },
        { "257 bytes", "POST", path, exactly_256 + " ", 413 },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const reply = plain_request(certificate_port(), test.method, test.target, test.body);
        EXPECT_EQ(reply.status, test.status);
        EXPECT_FALSE(reply.keep_alive);
        if (test.status != 200) {
            EXPECT_TRUE(reply.body.empty());
            EXPECT_TRUE(reply.content_type.empty());
        }
    }

    // With the daemon down, even a body over the limit gets 503: the key comes first.
    m_hub.daemon.stop();
    EXPECT_EQ(plain_request(certificate_port(), "POST", path, nonce_body(kNonce)).status, 503);
    EXPECT_EQ(plain_request(certificate_port(), "POST", path, std::string(300, ' ')).status, 503);
}

// Opens a plain connection, sends `bytes` and reports how long the server took to close it (nothing when it
// answered with a byte or was still open after `limit`).
std::optional<std::chrono::milliseconds> time_to_close(std::uint16_t port, std::string const& bytes, std::chrono::milliseconds limit)
{
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    auto const started = std::chrono::steady_clock::now();
    if (!bytes.empty())
        asio::write(socket, asio::buffer(bytes));
    std::optional<std::chrono::milliseconds> closed;
    char byte = 0;
    socket.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code error, std::size_t count) {
        if (error && count == 0)
            closed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    });
    context.run_for(limit);
    return closed;
}

TEST_F(Listeners, certificate_connections_are_short_and_serve_one_request)
{
    m_hub.options.timing.header_limit = 300ms;
    m_hub.options.timing.certificate_lifetime = 1200ms;
    ASSERT_TRUE(m_hub.start());
    // Silent: closed at the head limit.
    auto const silent = time_to_close(certificate_port(), "", 5s);
    ASSERT_TRUE(silent);
    EXPECT_GE(*silent, 250ms);
    EXPECT_LT(*silent, 1100ms);
    // A head in time and a body that never comes: closed at the lifetime.
    auto const slow_body = time_to_close(certificate_port(),
        "POST /desktop-mcp/v1/certificate HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{", 5s);
    ASSERT_TRUE(slow_body);
    EXPECT_GE(*slow_body, 1100ms);

    // Two requests in one go: one answer, then the end.
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), certificate_port()));
    auto const body = Json { { "nonce", kNonce } }.dump();
    auto const request = fmt::format("POST /desktop-mcp/v1/certificate HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    asio::write(socket, asio::buffer(request + request));
    boost::system::error_code error;
    std::string received;
    asio::read(socket, asio::dynamic_buffer(received), error);
    EXPECT_EQ(error, asio::error::eof);
    std::size_t answers = 0;
    for (auto at = received.find("HTTP/1.1 "); at != std::string::npos; at = received.find("HTTP/1.1 ", at + 1))
        ++answers;
    EXPECT_EQ(answers, 1u);
}

// Sends `pieces` with a pause between them and returns the status line of the answer.
std::string status_line_after(std::uint16_t port, std::vector<std::string> const& pieces)
{
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    for (auto const& piece : pieces) {
        asio::write(socket, asio::buffer(piece));
        std::this_thread::sleep_for(30ms);
    }
    std::string received;
    boost::system::error_code error;
    asio::read(socket, asio::dynamic_buffer(received), error);
    return received.substr(0, received.find("\r\n"));
}

TEST_F(Listeners, bodies_that_come_with_their_head_or_after_it)
{
    ASSERT_TRUE(m_hub.start());
    auto const body = Json { { "nonce", kNonce } }.dump();
    auto const head = fmt::format("POST /desktop-mcp/v1/certificate HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size());
    auto const chunked = std::string("POST /desktop-mcp/v1/certificate HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    auto const chunk = [](std::string const& data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
    auto const second = chunk(body.substr(20));
    struct Case {
        char const* name;
        std::vector<std::string> pieces;
        char const* status;
    };
    Case const cases[] = {
        { "in one piece", { head + body }, "HTTP/1.1 200 OK" },
        { "the body after the head", { head, body }, "HTTP/1.1 200 OK" },
        { "half the body with the head", { head + body.substr(0, 20), body.substr(20) }, "HTTP/1.1 200 OK" },
        { "chunked, with the head", { chunked + chunk(body.substr(0, 20)) + chunk(body.substr(20)) + "0\r\n\r\n" }, "HTTP/1.1 200 OK" },
        { "chunked, a chunk size cut in two", { chunked + chunk(body.substr(0, 20)) + second.substr(0, 1), second.substr(1) + "0\r\n\r\n" }, "HTTP/1.1 200 OK" },
        { "chunked, over the limit with the head", { chunked + chunk(std::string(300, ' ')) + "0\r\n\r\n" }, "HTTP/1.1 413 Payload Too Large" },
        { "chunked, over the limit after the head", { chunked + chunk(body), chunk(std::string(300, ' ')) + "0\r\n\r\n" }, "HTTP/1.1 413 Payload Too Large" },
        { "a bad chunk size", { chunked + "zz\r\n" + body + "\r\n0\r\n\r\n" }, "HTTP/1.1 400 Bad Request" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(status_line_after(certificate_port(), test.pieces), test.status);
    }
}

TEST_F(Listeners, the_real_head_limit)
{
    ASSERT_TRUE(m_hub.start());
    auto const silent = time_to_close(certificate_port(), "", 10s);
    ASSERT_TRUE(silent);
    EXPECT_GE(*silent, 2900ms);
}

TEST_F(Listeners, peers_and_the_connection_limit)
{
    ASSERT_TRUE(m_hub.start());
    // Sixteen connections in their TLS handshake fill the listener; a seventeenth is closed at once. The listener
    // takes connections in the order they came and counts each before it takes the next, so on a listener nobody
    // has used yet the sixteen count before the seventeenth is looked at.
    asio::io_context context;
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int index = 0; index < 16; ++index) {
        held.push_back(std::make_unique<tcp::socket>(context));
        held.back()->connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), rpc_port()));
    }
    EXPECT_FALSE(robot()->connected());
    // A place is free again once the listener has seen a held connection end.
    held.front()->close();
    held.erase(held.begin());
    EXPECT_TRUE(eventually([&] { return robot()->connected(); }));
    held.clear();

    // Any address of the loopback network is a peer of the local network.
    EXPECT_FALSE(closed_without_a_byte(certificate_port(), "127.0.0.2"));
    EXPECT_TRUE(eventually([&] {
        return RobotClient(rpc_port(), m_hub.listening.ca_pem, TlsOptions { .bind_address = "127.0.0.2" }).connected();
    }));

    // Nothing listens on IPv6.
    tcp::socket probe(context);
    boost::system::error_code error;
    probe.connect(tcp::endpoint(asio::ip::make_address("::1"), certificate_port()), error);
    EXPECT_TRUE(error);
}

TEST_F(Listeners, the_peer_filter_closes_without_a_byte)
{
    m_hub.options.peer_filter = [](asio::ip::address const& address) { return !address.is_loopback(); };
    ASSERT_TRUE(m_hub.start());
    EXPECT_TRUE(closed_without_a_byte(certificate_port()));
    EXPECT_TRUE(closed_without_a_byte(rpc_port()));
}

TEST_F(Listeners, idle_connections_are_closed_and_busy_ones_kept)
{
    // A busy connection sends a request every 500 ms for longer than the idle time-out, which leaves a second
    // for each request to be answered on a loaded machine.
    m_hub.options.timing.idle_timeout = 1500ms;
    m_hub.options.timing.handshake_limit = 500ms;
    ASSERT_TRUE(m_hub.start());
    auto idle = robot();
    ASSERT_TRUE(idle->connected());
    EXPECT_TRUE(idle->closed_by_server(10s));

    auto busy = robot();
    ASSERT_TRUE(busy->connected());
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(busy->rpc(kList, FakeDaemon::default_key()).status, 200) << "round " << round;
    }

    // A client that never finishes its handshake is dropped at the handshake limit.
    auto const dropped = time_to_close(rpc_port(), "", 10s);
    ASSERT_TRUE(dropped);
    EXPECT_GE(*dropped, 400ms);
}

TEST_F(Listeners, a_hub_change_closes_connections_gracefully)
{
    // A grace period that a short request finishes within even on a loaded machine, and a long one does not.
    m_hub.options.timing.graceful_close = 5s;
    ASSERT_TRUE(m_hub.start());
    auto const call = [&](std::string const& alias) {
        return Json { { "id", 5 }, { "method", "tools/call" }, { "params", { { "name", alias } } } };
    };
    std::string alias;
    for (auto const& entry : catalog::resolved_catalog_entries({ testing::http_connection("Notes", { "search", "read" }) }))
        alias = entry.alias;

    // A change made before the connection came does not close it.
    m_hub.state().changes.send();
    auto idle = robot();
    ASSERT_TRUE(idle->connected());
    ASSERT_EQ(idle->rpc(kList, FakeDaemon::default_key()).status, 200);
    EXPECT_FALSE(idle->closed_by_server(200ms));
    // An idle connection closes at once on a change.
    m_hub.state().changes.send();
    EXPECT_TRUE(idle->closed_by_server(3s));

    // A request that finishes within the grace period is answered, then the connection closes.
    m_hub.tool_delay = 300ms;
    auto quick = robot();
    ASSERT_TRUE(quick->connected());
    auto const body = call(alias).dump();
    ASSERT_TRUE(quick->send_raw(fmt::format("POST /desktop-mcp/v1/rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
        FakeDaemon::default_key(), body.size(), body)));
    ASSERT_TRUE(eventually([&] { return m_hub.tools_started == 1; }));
    m_hub.state().changes.send();
    auto const answered = quick->read_reply();
    EXPECT_EQ(answered.status, 200);
    EXPECT_FALSE(answered.keep_alive);
    EXPECT_TRUE(quick->closed_by_server(5s));

    // One that takes longer loses its connection without an answer, at the end of the grace period.
    m_hub.tool_delay = 30s;
    auto slow = robot();
    ASSERT_TRUE(slow->connected());
    ASSERT_TRUE(slow->send_raw(fmt::format("POST /desktop-mcp/v1/rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
        FakeDaemon::default_key(), body.size(), body)));
    ASSERT_TRUE(eventually([&] { return m_hub.tools_started == 2; }));
    auto const changed = std::chrono::steady_clock::now();
    m_hub.state().changes.send();
    EXPECT_EQ(slow->read_reply().status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 10s) << "closed at the end of the grace period, not at the request limit";
}

TEST_F(Listeners, a_change_during_the_handshake_closes_the_connection_after_it)
{
    ASSERT_TRUE(m_hub.start());
    // A client whose bytes the test carries itself, so that it knows where the handshake stands.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new_mem_buf(m_hub.listening.ca_pem.data(), static_cast<int>(m_hub.listening.ca_pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> authority(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(tls && authority);
    ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(tls.get()), authority.get()), 1);
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(tls.get()), SSL_free);
    ASSERT_TRUE(client);
    BIO* incoming = BIO_new(BIO_s_mem());
    BIO* outgoing = BIO_new(BIO_s_mem());
    SSL_set_bio(client.get(), incoming, outgoing);
    SSL_set_connect_state(client.get());
    SSL_set_tlsext_host_name(client.get(), "lumivox-desktop.local");
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), rpc_port()));
    auto const send = [&] {
        char buffer[16384];
        for (int count = 0; (count = BIO_read(outgoing, buffer, sizeof buffer)) > 0;)
            asio::write(socket, asio::buffer(buffer, static_cast<std::size_t>(count)));
    };
    bool timed_out = false;
    // Waits for bytes from the server and hands them to the client; false once the connection has ended.
    auto const receive = [&] {
        pollfd ready { .fd = socket.native_handle(), .events = POLLIN, .revents = 0 };
        if (::poll(&ready, 1, 10'000) != 1) {
            timed_out = true;
            return false;
        }
        char buffer[16384];
        auto const count = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
        if (count <= 0)
            return false;
        BIO_write(incoming, buffer, static_cast<int>(count));
        return true;
    };

    // The server answers the hello only once it has taken the connection and started its handshake.
    ASSERT_EQ(SSL_get_error(client.get(), SSL_connect(client.get())), SSL_ERROR_WANT_READ);
    send();
    pollfd answer { .fd = socket.native_handle(), .events = POLLIN, .revents = 0 };
    ASSERT_EQ(::poll(&answer, 1, 10'000), 1);
    m_hub.state().changes.send();
    int outcome = 0;
    do {
        outcome = SSL_connect(client.get());
        send();
    } while (outcome != 1 && SSL_get_error(client.get(), outcome) == SSL_ERROR_WANT_READ && receive());
    if (outcome == 1) {
        // TLS 1.3 may let the client finish before the server closes; nothing more arrives.
        char byte = 0;
        do {
            outcome = SSL_read(client.get(), &byte, 1);
        } while (outcome <= 0 && SSL_get_error(client.get(), outcome) == SSL_ERROR_WANT_READ && receive());
    }
    EXPECT_LE(outcome, 0) << "the server answered on the connection";
    EXPECT_FALSE(timed_out) << "the connection was still open after 10 s";
}

TEST_F(Listeners, a_taken_certificate_port_opens_neither_listener)
{
    asio::io_context context;
    tcp::acceptor taken(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::acceptor spare(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto const rpc = spare.local_endpoint().port();
    spare.close();
    m_hub.options.certificate_port = taken.local_endpoint().port();
    m_hub.options.rpc_port = rpc;

    std::vector<std::string> lines;
    std::mutex mutex;
    {
        shared::log::CaptureForTesting capture([&](shared::log::Level, std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
        EXPECT_FALSE(m_hub.start());
    }
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], HasSubstr("[kestrin_desktop_lib::modules::local_mcp::bridge] Could not start the local MCP listener: Could not listen for MCP certificates: "));
    // The tool-call port was never taken.
    tcp::acceptor free_again(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), rpc));
    EXPECT_TRUE(free_again.is_open());
}

}
}
