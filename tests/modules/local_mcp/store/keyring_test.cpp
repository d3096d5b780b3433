// A hub secret through the Secret Service back end, on a private gnome-keyring.

#include "modules/local_mcp/store/credentials.h"

#include "platform/keychain/private_secret_service.h"
#include "platform/keychain/secret_service.h"
#include "support/test_support.h"

namespace kestrin::modules::local_mcp {

using store::Connection;
using store::kCredentialService;

namespace {

using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;

[[maybe_unused]] auto* const g_service = ::testing::AddGlobalTestEnvironment(new kestrin::testing::PrivateSecretService);

TEST(HubKeyring, a_private_endpoint_secret_is_stored_read_and_deleted)
{
    auto keychain = std::make_shared<platform::keychain::SecretServiceKeychain>();
    auto entry = store::credential(keychain, "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B");
    ASSERT_THAT(entry, IsOk());
    EXPECT_THAT(entry->get(), IsOkAndHolds(std::nullopt)); // no entry yet

    auto prepared = store::prepare_endpoint("https://10.0.0.2:8443/mcp/abc", "bearer-token", true);
    ASSERT_THAT(prepared, IsOk());
    ASSERT_THAT(entry->set(*prepared->secret), IsOk());

    Connection connection;
    connection.id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    connection.endpoint = prepared->endpoint;
    connection.has_token = true;
    connection.private_endpoint = true;
    auto resolved = store::connection_endpoint(keychain, connection);
    ASSERT_THAT(resolved, IsOk());
    EXPECT_EQ(resolved->url, "https://10.0.0.2:8443/mcp/abc");
    EXPECT_EQ(resolved->token, "bearer-token");
    EXPECT_THAT(keychain->get(kCredentialService, connection.id), IsOkAndHolds(prepared->secret));

    ASSERT_THAT(entry->remove(), IsOk());
    EXPECT_THAT(entry->get(), IsOkAndHolds(std::nullopt));
    EXPECT_THAT(store::connection_endpoint(keychain, connection), kestrin::testing::ErrorMessage("MCP credentials unavailable"));
}

}
}
