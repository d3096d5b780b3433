// The hub's state: the cloud receipt, the catalogue revision, credentials and endpoints, the pending message.

#include "modules/local_mcp/store/state.h"

#include "modules/local_mcp/store/credentials.h"
#include "platform/keychain/fake_keychain.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <boost/asio/use_future.hpp>
#include <future>

namespace kestrin::modules::local_mcp {

using store::Clock;
using store::CloudReceipt;
using store::Connection;
using store::LocalMcpContext;
using store::LocalMcpState;
using store::PendingMessage;
using store::ResolvedEndpoint;
using store::kCredentialService;
using store::private_endpoint_origin;

namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using platform::keychain::FakeKeychain;
using namespace std::chrono_literals;

constexpr char kId[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
std::string const kVersion(64, 'a');

template<typename T>
T run(shell::testing::FakeApp& app, shared::async::Task<T> task)
{
    return boost::asio::co_spawn(shared::async::serialised(app.runtime().executor()), std::move(task), boost::asio::use_future).get();
}

TEST(CloudReceipt, status_through_the_clock)
{
    auto const start = Clock::time_point {} + 1000s;
    struct Case {
        std::string name;
        std::optional<std::string> confirmed;
        Clock::duration elapsed;
        std::string_view expected;
    };
    Case const cases[] = {
        { "confirmed just now", kVersion, 0s, "synced" },
        { "39.9 s later", kVersion, 39900ms, "synced" },
        { "40.0 s later", kVersion, 40s, "waiting" },
        { "a confirmation in the future counts as recent", kVersion, -5s, "synced" },
        { "a different version", std::string(64, 'b'), 1s, "pending" },
        { "upper-case digits clear the confirmation", std::string(64, 'A'), 1s, "pending" },
        { "63 digits", std::string(63, 'a'), 1s, "pending" },
        { "65 digits", std::string(65, 'a'), 1s, "pending" },
        { "no version", std::nullopt, 1s, "pending" },
    };
    for (auto const& c : cases) {
        CloudReceipt receipt;
        receipt.observe(c.confirmed, start);
        EXPECT_EQ(receipt.status(start + c.elapsed, kVersion), c.expected) << c.name;
    }
    EXPECT_EQ(CloudReceipt {}.status(start, kVersion), "waiting"); // never asked
}

TEST(CloudReceipt, a_request_without_a_version_clears_the_confirmation)
{
    auto const now = Clock::time_point {} + 1000s;
    CloudReceipt receipt;
    receipt.observe(kVersion, now);
    receipt.observe(std::nullopt, now + 1s);
    EXPECT_FALSE(receipt.confirmed_version.has_value());
    EXPECT_EQ(receipt.last_seen, now + 1s);
}

TEST(HubState, renewing_the_revision_sends_a_change_and_unsyncs_the_receipt)
{
    shell::testing::FakeApp app;
    LocalMcpState state(app.runtime().executor(), LocalMcpContext { .keychain = std::make_shared<FakeKeychain>() });
    auto receiver = state.changes.subscribe();
    EXPECT_FALSE(state.cloud.value.revision.has_value()); // none after start-up

    run(app, store::bump_catalog_revision(state));
    auto const first = state.cloud.value.revision;
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(receiver.has_changed());
    run(app, store::bump_catalog_revision(state));
    EXPECT_NE(state.cloud.value.revision, first);
    EXPECT_TRUE(run(app, receiver.changed()));
}

TEST(HubState, discarding_the_pending_message_of_one_connection)
{
    shell::testing::FakeApp app;
    LocalMcpState state(app.runtime().executor(), LocalMcpContext { .keychain = std::make_shared<FakeKeychain>() });
    PendingMessage message;
    message.id = "00000000-0000-4000-8000-00000000000a";
    message.connection_id = kId;
    message.created = Clock::now();
    state.pending_message.value = message;
    run(app, store::discard_pending_message(state, "00000000-0000-4000-8000-000000000000"));
    EXPECT_TRUE(state.pending_message.value.has_value());
    run(app, store::discard_pending_message(state, kId));
    EXPECT_FALSE(state.pending_message.value.has_value());
}

TEST(HubState, paths_below_the_data_directory)
{
    kestrin::testing::TempDir directory;
    shell::testing::FakeApp app { shell::testing::FakeApp::Options { .app_data_dir = directory.path() } };
    EXPECT_EQ(store::audit_log_path(app), directory / "runtime" / "logs" / "local-mcp.jsonl");
    EXPECT_THAT(store::codex_root(app), IsOkAndHolds(directory / "codex"));
    shell::testing::FakeApp homeless;
    EXPECT_EQ(store::audit_log_path(homeless), std::nullopt);
    EXPECT_THAT(store::codex_root(homeless), ErrorMessage("Cannot locate Codex data directory"));
}

TEST(Credentials, private_endpoint_origin)
{
    struct Case {
        std::string url;
        std::string expected; // the origin, or the failure text
        bool ok;
    };
    Case const cases[] = {
        { "https://192.168.1.20:443/mcp?x=1", "https://192.168.1.20", true },
        { "https://192.168.1.20:8443/mcp", "https://192.168.1.20:8443", true },
        { "HTTPS://Example.COM/a", "https://example.com", true },
        { "http://192.168.1.20/mcp", "A private MCP service URL must use HTTPS", false },
        { "wss://host/mcp", "A private MCP service URL must use HTTPS", false },
        { "not a url", "Invalid MCP endpoint URL", false },
        { " https://host/mcp", "https://host", true }, // the URL parser drops outer blanks itself
        { "https://host:99999/", "Invalid MCP endpoint URL", false },
    };
    for (auto const& c : cases) {
        if (c.ok)
            EXPECT_THAT(store::private_endpoint_origin(c.url), IsOkAndHolds(c.expected)) << c.url;
        else
            EXPECT_THAT(store::private_endpoint_origin(c.url), ErrorMessage(c.expected)) << c.url;
    }
}

TEST(Credentials, preparing_an_endpoint)
{
    auto plain = store::prepare_endpoint("http://h/mcp", "tok", false);
    ASSERT_THAT(plain, IsOk());
    EXPECT_EQ(plain->endpoint, "http://h/mcp");
    EXPECT_EQ(plain->secret, "tok");

    auto hidden = store::prepare_endpoint("https://h:8443/mcp/secret-path?k=v", std::nullopt, true);
    ASSERT_THAT(hidden, IsOk());
    EXPECT_EQ(hidden->endpoint, "https://h:8443");
    EXPECT_EQ(hidden->secret, R"({"endpoint":"https://h:8443/mcp/secret-path?k=v","token":null})");
    EXPECT_THAT(store::prepare_endpoint("http://h/mcp", "tok", true), ErrorMessage("A private MCP service URL must use HTTPS"));
}

class Endpoints : public ::testing::Test {
protected:
    Connection http(bool has_token, bool is_private) const
    {
        Connection connection;
        connection.id = kId;
        connection.endpoint = is_private ? "https://h" : "http://h/mcp";
        connection.has_token = has_token;
        connection.private_endpoint = is_private;
        return connection;
    }
    void store(std::string secret) { keychain->put(kCredentialService, kId, std::move(secret)); }

    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
};

TEST_F(Endpoints, resolving_a_connection)
{
    struct Case {
        std::string name;
        bool has_token;
        bool is_private;
        std::optional<std::string> secret;
        std::optional<ResolvedEndpoint> expected;
        std::string failure;
    };
    Case const cases[] = {
        { "no token", false, false, std::nullopt, ResolvedEndpoint { "http://h/mcp", std::nullopt }, "" },
        { "a stored token is not read without the flag", false, false, "tok", ResolvedEndpoint { "http://h/mcp", std::nullopt }, "" },
        { "a token", true, false, "tok", ResolvedEndpoint { "http://h/mcp", "tok" }, "" },
        { "the entry deleted outside the program", true, false, std::nullopt, std::nullopt, "MCP credentials unavailable" },
        { "private", true, true, R"({"endpoint": "https://h/mcp/x", "token": "t", "extra": 1})", ResolvedEndpoint { "https://h/mcp/x", "t" }, "" },
        { "private without a token", true, true, R"({"endpoint": "https://h/mcp/x"})", ResolvedEndpoint { "https://h/mcp/x", std::nullopt }, "" },
        { "private with a null token", true, true, R"({"endpoint": "https://h/mcp/x", "token": null})", ResolvedEndpoint { "https://h/mcp/x", std::nullopt }, "" },
        { "private without an endpoint", true, true, R"({"token": "t"})", std::nullopt, "Invalid private MCP credentials" },
        { "private, not JSON", true, true, "tok", std::nullopt, "Invalid private MCP credentials" },
        { "private, a numeric token", true, true, R"({"endpoint": "https://h", "token": 5})", std::nullopt, "Invalid private MCP credentials" },
        { "private without the token flag", false, true, std::nullopt, std::nullopt, "Private MCP service URL unavailable" },
    };
    for (auto const& c : cases) {
        keychain = std::make_shared<FakeKeychain>();
        if (c.secret)
            store(*c.secret);
        auto resolved = store::connection_endpoint(keychain, http(c.has_token, c.is_private));
        if (c.expected) {
            ASSERT_THAT(resolved, IsOk()) << c.name;
            EXPECT_EQ(resolved->url, c.expected->url) << c.name;
            EXPECT_EQ(resolved->token, c.expected->token) << c.name;
        } else {
            EXPECT_THAT(resolved, ErrorMessage(c.failure)) << c.name;
        }
    }
}

TEST_F(Endpoints, keychain_failures)
{
    store("tok");
    EXPECT_THAT(store::credential(nullptr, kId), ErrorMessage("Cannot open the system credential store"));
    // A store that cannot be reached is a secret that cannot be read.
    keychain->set_unavailable(true);
    EXPECT_THAT(store::credential(keychain, kId), IsOk());
    EXPECT_THAT(store::connection_endpoint(keychain, http(true, false)), ErrorMessage("MCP credentials unavailable"));
    EXPECT_THAT(store::connection_endpoint(keychain, http(true, true)), ErrorMessage("MCP credentials unavailable"));
    keychain->set_unavailable(false);
    keychain->fail_when([](FakeKeychain::Call const& call) { return call.operation == FakeKeychain::Operation::Get; });
    EXPECT_THAT(store::connection_endpoint(keychain, http(true, false)), ErrorMessage("MCP credentials unavailable"));
}

TEST_F(Endpoints, the_entry_is_the_lower_case_connection_id)
{
    auto entry = store::credential(keychain, "{6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B}");
    ASSERT_THAT(entry, IsOk());
    ASSERT_THAT(entry->set("secret"), IsOk());
    EXPECT_EQ(keychain->items(kCredentialService), (std::map<std::string, std::string> { { kId, "secret" } }));
    EXPECT_THAT(entry->get(), IsOkAndHolds(std::optional<std::string>("secret")));
    ASSERT_THAT(entry->remove(), IsOk());
    EXPECT_THAT(entry->get(), IsOkAndHolds(std::nullopt)); // "no entry", not a failure
    EXPECT_THAT(entry->remove(), IsOk());
}

}
}
