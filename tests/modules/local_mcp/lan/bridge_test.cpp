// The hub's endpoints: the daemon key, the certificate endpoint, the tool-call endpoint and the listeners.

#include "modules/local_mcp/lan/bridge.h"

#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/hub_harness.h"
#include "shared/log.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrin::modules::local_mcp {
namespace {

using kestrin::testing::FakeDaemon;
using kestrin::testing::RobotClient;
using namespace std::chrono_literals;
using shared::json::Json;
using testing::HubHarness;
using ::testing::HasSubstr;
using ::testing::SizeIs;
namespace http = lan::http;

std::string const kNonce = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string bearer() { return "Bearer " + FakeDaemon::default_key(); }

// A /proc/net/tcp table with one listening socket on 127.0.0.1:`port` of `uid`.
std::string tcp_table(std::uint16_t port, uid_t uid, char const* address = "0100007F", char const* state = "0A")
{
    return fmt::format("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                       "   0: {}:{:04X} 00000000:0000 {} 00000000:00000000 00:00000000 00000000  {:>5}        0 12345 1 0000000000000000 100 0 0 10 0\n",
        address, port, state, uid);
}

TEST(HubKey, the_daemon_port_must_belong_to_this_user)
{
    uid_t const me = 1000;
    struct Case {
        char const* name;
        std::string tcp;
        std::string tcp6;
        bool trusted;
    };
    Case const cases[] = {
        { "own loopback listener", tcp_table(8767, me), "", true },
        { "own wildcard listener", tcp_table(8767, me, "00000000"), "", true },
        { "own IPv6 wildcard listener", "", tcp_table(8767, me, "00000000000000000000000000000000"), true },
        { "another user's loopback listener", tcp_table(8767, 0), "", false },
        { "another user's IPv6 wildcard beside ours", tcp_table(8767, me), tcp_table(8767, 0, "00000000000000000000000000000000"), false },
        { "another user's mapped loopback", "", tcp_table(8767, 0, "0000000000000000FFFF00000100007F"), false },
        { "nobody listens", "", "", false },
        { "another port", tcp_table(8768, me), "", false },
        { "a connection, not a listener", tcp_table(8767, 0, "0100007F", "01") + tcp_table(8767, me), "", true },
        { "another address", tcp_table(8767, 0, "0200007F"), "", false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(lan::listener_owned_by(lan::proc_net_listeners(test.tcp, test.tcp6), 8767, me), test.trusted);
    }
}

// A listening socket of this test; -1 when the address family is missing here.
int listen_on(int family, std::uint16_t& port)
{
    int const fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage address {};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        size = sizeof v6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 1) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return fd;
}

std::string read_file(char const* path)
{
    std::ifstream stream(path);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

TEST(HubKey, the_kernel_reports_this_users_listeners)
{
    std::uint16_t v4_port = 0;
    std::uint16_t v6_port = 0;
    int const v4 = listen_on(AF_INET, v4_port);
    ASSERT_GE(v4, 0);
    int const v6 = listen_on(AF_INET6, v6_port);

    lan::ListeningSocket loopback { .ipv6 = false, .address = { 127, 0, 0, 1 }, .port = v4_port, .uid = ::getuid() };
    auto const found = lan::socket_diag_listeners(v4_port);
    ASSERT_TRUE(found.has_value());
    EXPECT_THAT(*found, ::testing::ElementsAre(loopback));
    EXPECT_TRUE(lan::listener_owned_by(*found, v4_port, ::getuid()));
    EXPECT_FALSE(lan::listener_owned_by(*found, v4_port, ::getuid() + 1));
    // The kernel's tables tell the same.
    auto const tables = lan::proc_net_listeners(read_file("/proc/net/tcp"), read_file("/proc/net/tcp6"));
    EXPECT_THAT(tables, ::testing::Contains(loopback));

    if (v6 >= 0) {
        lan::ListeningSocket const wildcard { .ipv6 = true, .address = {}, .port = v6_port, .uid = ::getuid() };
        auto const found6 = lan::socket_diag_listeners(v6_port);
        ASSERT_TRUE(found6.has_value());
        EXPECT_THAT(*found6, ::testing::ElementsAre(wildcard));
        EXPECT_TRUE(lan::listener_owned_by(*found6, v6_port, ::getuid()));
        ::close(v6);
    }
    ::close(v4);
    auto const after = lan::socket_diag_listeners(v4_port);
    ASSERT_TRUE(after.has_value());
    EXPECT_THAT(*after, ::testing::IsEmpty());
}

TEST(HubKey, the_daemon_connection_is_kept_and_checked_when_new)
{
    FakeDaemon daemon;
    auto environment = std::make_shared<shared::env::MapEnvironment>();
    environment->set("KESTRIN_RUNTIME_CONTROL_PORT", std::to_string(daemon.port()));
    std::atomic<int> checks = 0;
    std::atomic<int> foreign_check = 0;
    lan::ControlClientOptions options;
    options.environment = environment;
    options.listener_reader = [&](std::uint16_t port) -> std::optional<std::vector<lan::ListeningSocket>> {
        bool const foreign = ++checks == foreign_check;
        return lan::proc_net_listeners(tcp_table(port, foreign ? ::getuid() + 1 : ::getuid()), "");
    };
    auto const client = *lan::ControlClient::build(options);

    for (int fetch = 0; fetch < 3; ++fetch)
        EXPECT_TRUE(client.fetch_key().has_value());
    // Checked before the connection opened and after its reply, then reused unchecked.
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(daemon.connections(), 1);
    EXPECT_EQ(daemon.requests(), 3);

    // The port changed hands while a new connection was answered: no key, and that connection is not kept.
    daemon.stop();
    EXPECT_FALSE(client.fetch_key().has_value());
    FakeDaemon second;
    environment->set("KESTRIN_RUNTIME_CONTROL_PORT", std::to_string(second.port()));
    checks = 0;
    foreign_check = 2;
    EXPECT_FALSE(client.fetch_key().has_value());
    EXPECT_EQ(second.requests(), 1);
    EXPECT_TRUE(client.fetch_key().has_value());
    EXPECT_EQ(checks, 4);
    EXPECT_EQ(second.connections(), 2);
}

TEST(HubKey, proof_of_a_fixed_key_nonce_and_certificate)
{
    lan::HubKey key {};
    lan::Nonce nonce {};
    auto const key_bytes = *lan::decode_hex(FakeDaemon::default_key());
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    for (std::size_t index = 0; index < nonce.size(); ++index)
        nonce[index] = static_cast<std::uint8_t>(index);
    EXPECT_EQ(lan::certificate_proof(key, nonce, "-----BEGIN CERTIFICATE-----\nTUlJQg==\n-----END CERTIFICATE-----\n"),
        "b7c9507e2452edce611406fcd48eb39d078ce5b3b1fe25e6bac1dd32d377d200");
}

class Endpoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_hub.write_connections({ testing::http_connection("Notes", { "search", "read" }) });
        auto control = lan::ControlClient::build(m_hub.options.control);
        ASSERT_TRUE(control.has_value());
        m_context = std::make_shared<lan::HubContext>(lan::HubContext {
            &m_hub.app(), std::make_shared<lan::ControlClient const>(std::move(*control)), m_hub.options.execute, m_hub.options.timing });
    }

    // Calls the tool-call handler with a request made here, headers exactly as given.
    lan::Response call(std::vector<std::pair<std::string, std::string>> headers, std::string body,
        std::string target = lan::kRpcPath, http::verb method = http::verb::post)
    {
        lan::IncomingRequest request;
        request.method = method;
        request.target = std::move(target);
        for (auto& [name, value] : headers)
            request.headers.insert(name, value);
        request.read_body = [body](std::size_t limit) -> shared::async::Task<std::variant<std::string, http::status>> {
            if (body.size() > limit)
                co_return http::status::payload_too_large;
            co_return body;
        };
        auto context = m_context;
        return m_hub.run([&request, context]() -> shared::async::Task<lan::Response> {
            co_return co_await lan::handle_rpc_request(request, context);
        }());
    }

    static std::string alias_of(std::string_view tool)
    {
        for (auto const& entry : catalog::resolved_catalog_entries({ testing::http_connection("Notes", { "search", "read" }) })) {
            if (entry.tool["name"] == tool)
                return entry.alias;
        }
        return {};
    }

    HubHarness m_hub;
    std::shared_ptr<lan::HubContext> m_context;
};

TEST_F(Endpoints, bearer_credentials)
{
    auto const list = Json { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "tools/list" } }.dump();
    auto const& key = FakeDaemon::default_key();
    std::string upper = key;
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    Case const refused[] = {
        { "no header", {} },
        { "lower-case scheme", { { "Authorization", "bearer " + key } } },
        { "two spaces", { { "Authorization", "Bearer  " + key } } },
        { "upper-case digits", { { "Authorization", "Bearer " + upper } } },
        { "63 digits", { { "Authorization", "Bearer " + key.substr(1) } } },
        { "65 digits", { { "Authorization", "Bearer " + key + "0" } } },
        { "a byte that is not visible", { { "Authorization", "Bearer " + key.substr(0, 63) + "\x7f" } } },
        { "another key", { { "Authorization", "Bearer " + std::string(64, '0') } } },
        { "the right key in a second header", { { "Authorization", "Bearer " + std::string(64, '0') }, { "Authorization", bearer() } } },
        { "scheme alone", { { "Authorization", "Bearer" } } },
    };
    for (auto const& test : refused) {
        SCOPED_TRACE(test.name);
        auto const response = call(test.headers, list);
        EXPECT_EQ(response.result(), http::status::unauthorized);
        EXPECT_TRUE(response.body().empty());
        EXPECT_EQ(response.count(http::field::content_type), 0u);
    }
    auto const accepted = call({ { "Authorization", bearer() } }, list);
    EXPECT_EQ(accepted.result(), http::status::ok);

    // HTTP parsing drops white space around a header value; the check itself refuses it.
    auto const hub_key = *lan::decode_hex(key);
    EXPECT_TRUE(lan::bearer_value_matches(bearer(), hub_key));
    EXPECT_FALSE(lan::bearer_value_matches(bearer() + " ", hub_key));
    EXPECT_FALSE(lan::bearer_value_matches(bearer() + "\t", hub_key));
    EXPECT_FALSE(lan::bearer_value_matches(" " + bearer(), hub_key));
}

TEST_F(Endpoints, the_daemon_decides_whether_there_is_service)
{
    auto const list = Json { { "id", 1 }, { "method", "tools/list" } }.dump();
    auto status_of = [&](std::string authorization) { return call({ { "Authorization", authorization } }, list).result(); };

    m_hub.daemon.set_status(500);
    EXPECT_EQ(status_of(bearer()), http::status::service_unavailable);
    m_hub.daemon.set_status(200);
    m_hub.daemon.set_key(FakeDaemon::default_key() + "0");
    EXPECT_EQ(status_of(bearer()), http::status::service_unavailable);
    m_hub.daemon.set_key(std::nullopt);
    EXPECT_EQ(status_of(bearer()), http::status::service_unavailable);
    m_hub.daemon.set_key(std::string(64, 'g'));
    EXPECT_EQ(status_of(bearer()), http::status::service_unavailable);

    // Upper-case digits from the daemon are the same key.
    std::string upper = FakeDaemon::default_key();
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    m_hub.daemon.set_key(upper);
    EXPECT_EQ(status_of(bearer()), http::status::ok);

    // A changed key counts from the next request.
    std::string const next(64, 'e');
    m_hub.daemon.set_key(next);
    EXPECT_EQ(status_of(bearer()), http::status::unauthorized);
    EXPECT_EQ(status_of("Bearer " + next), http::status::ok);

    m_hub.daemon.set_key(FakeDaemon::default_key());
    m_hub.daemon.set_delay(1500ms);
    EXPECT_EQ(status_of(bearer()), http::status::service_unavailable);
    m_hub.daemon.set_delay(0ms);

    m_hub.daemon.stop();
    EXPECT_EQ(status_of(bearer()), http::status::service_unavailable);
    EXPECT_EQ(status_of("Bearer " + std::string(64, '0')), http::status::service_unavailable);
}

TEST_F(Endpoints, a_daemon_port_held_by_another_user_is_not_trusted)
{
    auto const list = Json { { "id", 1 }, { "method", "tools/list" } }.dump();
    auto const port = m_hub.daemon.port();
    auto options = m_hub.options.control;
    options.listener_reader = [port](std::uint16_t) -> std::optional<std::vector<lan::ListeningSocket>> {
        return lan::proc_net_listeners(tcp_table(port, ::getuid() + 1), "");
    };
    m_context->control = std::make_shared<lan::ControlClient const>(*lan::ControlClient::build(options));
    auto const requests = m_hub.daemon.requests();
    EXPECT_EQ(call({ { "Authorization", bearer() } }, list).result(), http::status::service_unavailable);
    // The native header never reached the stranger.
    EXPECT_EQ(m_hub.daemon.requests(), requests);
}

TEST_F(Endpoints, json_rpc_replies)
{
    auto const authorization = std::vector<std::pair<std::string, std::string>> { { "Authorization", bearer() } };
    auto rpc = [&](Json request) {
        auto response = call(authorization, request.dump());
        EXPECT_EQ(response.result(), http::status::ok);
        return Json::parse(response.body());
    };

    auto const listed = rpc({ { "jsonrpc", "2.0" }, { "id", "abc" }, { "method", "tools/list" } });
    EXPECT_EQ(listed["id"], "abc");
    EXPECT_EQ(listed["jsonrpc"], "2.0");
    EXPECT_THAT(listed["result"]["tools"], SizeIs(2));
    auto const version = listed["result"]["catalogVersion"].get<std::string>();
    EXPECT_EQ(version.size(), 64u);

    auto const confirmed = rpc({ { "id", 7 }, { "method", "tools/catalog_version" }, { "params", { { "confirmedCatalogVersion", version } } } });
    EXPECT_EQ(confirmed, (Json { { "id", 7 }, { "jsonrpc", "2.0" }, { "result", { { "catalogVersion", version } } } }));
    auto receipt_status = m_hub.run([state = m_hub.state_handle(), version]() -> shared::async::Task<std::string> {
        auto guard = co_await state->cloud.mutex.lock();
        co_return std::string(state->cloud.value.receipt.status(state->now(), version));
    }());
    EXPECT_EQ(receipt_status, "synced");

    auto const no_params = rpc({ { "method", "tools/catalog_version" } });
    EXPECT_EQ(no_params["id"], nullptr);
    EXPECT_EQ(no_params["result"]["catalogVersion"], version);

    auto const initialize = rpc({ { "id", 1 }, { "method", "initialize" } });
    EXPECT_EQ(initialize, (Json { { "error", { { "code", -32601 }, { "message", "Method not found" } } }, { "id", 1 }, { "jsonrpc", "2.0" } }));
    EXPECT_EQ(rpc({ { "id", 2 }, { "method", 5 } })["error"]["code"], -32601);

    auto const called = rpc({ { "id", 3 }, { "method", "tools/call" },
        { "params", { { "name", alias_of("read") }, { "arguments", { { "q", "x" } } } } } });
    EXPECT_EQ(called["id"], 3);
    EXPECT_EQ(Json::parse(called["result"]["content"][0]["text"].get<std::string>())["ran"], "read");
    EXPECT_TRUE(std::filesystem::exists(m_hub.audit_path()));

    // Bodies: a batch, an unparsable text, the size limit.
    EXPECT_EQ(call(authorization, "[{\"method\":\"tools/list\"}]").result(), http::status::bad_request);
    EXPECT_EQ(call(authorization, "{").result(), http::status::bad_request);
    // An id or arguments nested 150,000 deep (300 KB, under the size limit) are unreadable, not a crash.
    std::string const nested = std::string(150'000, '[') + std::string(150'000, ']');
    EXPECT_EQ(call(authorization, R"({"method":"tools/list","id":)" + nested + "}").result(), http::status::bad_request);
    EXPECT_EQ(call(authorization, R"({"id":1,"method":"tools/call","params":{"name":"x","arguments":)" + nested + "}}").result(),
        http::status::bad_request);
    std::string padded = Json { { "id", 1 }, { "method", "tools/list" }, { "pad", "" } }.dump();
    padded.insert(padded.find("\"\"") + 1, std::string(lan::kRpcBodyLimit - padded.size(), 'p'));
    ASSERT_EQ(padded.size(), lan::kRpcBodyLimit);
    EXPECT_EQ(call(authorization, padded).result(), http::status::ok);
    padded.insert(padded.find("pp"), "p");
    EXPECT_EQ(call(authorization, padded).result(), http::status::payload_too_large);

    // Paths and methods.
    EXPECT_EQ(call(authorization, "{}", "/desktop-mcp/v1/rpc?x=1").result(), http::status::ok);
    EXPECT_EQ(call(authorization, "{}", "/desktop-mcp/v1/rpc/").result(), http::status::not_found);
    EXPECT_EQ(call(authorization, "{}", lan::kRpcPath, http::verb::get).result(), http::status::not_found);

    // An unreadable configuration fails every method, known or not; so does one holding a schema nested 10,000 deep.
    std::string deep_schema;
    for (int level = 0; level < 10'000; ++level)
        deep_schema += R"({"items":)";
    deep_schema += "{}" + std::string(10'000, '}');
    auto const deep_file = R"([{"id":"00000000-0000-4000-8000-000000000009","name":"Deep","endpoint":"http://127.0.0.1:9/mcp","enabled":true,)"
                           R"("tools":[{"name":"deep","inputSchema":)" + deep_schema + "}]}]";
    for (auto const& file : { std::string("[{"), deep_file }) {
        kestrin::testing::write_file(m_hub.data_dir() / "local-mcp.json", file);
        for (char const* method : { "tools/list", "nonsense" }) {
            auto const failed = rpc({ { "id", 9 }, { "method", method } });
            EXPECT_EQ(failed["error"], (Json { { "code", -32603 }, { "message", "MCP configuration unavailable" } })) << method;
        }
    }
}

TEST_F(Endpoints, a_call_past_the_limit_answers_408_and_leaves_no_audit_line)
{
    m_context->timing.request_limit = 300ms;
    m_hub.tool_delay = 5s;
    auto const started = std::chrono::steady_clock::now();
    auto const response = call({ { "Authorization", bearer() } },
        Json { { "id", 1 }, { "method", "tools/call" }, { "params", { { "name", alias_of("search") } } } }.dump());
    EXPECT_EQ(response.result(), http::status::request_timeout);
    EXPECT_TRUE(response.body().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(m_hub.audit_path()));
}

}
}
