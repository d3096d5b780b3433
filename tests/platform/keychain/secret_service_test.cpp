// The Secret Service back end against a real gnome-keyring on a private session bus.

#include "platform/keychain/secret_service.h"

#include "modules/account/secure_store.h"
#include "platform/keychain/private_secret_service.h"
#include "support/test_support.h"

namespace kestrin::platform::keychain {
namespace {

using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using ::testing::Optional;

[[maybe_unused]] auto* const g_service = ::testing::AddGlobalTestEnvironment(new kestrin::testing::PrivateSecretService);

TEST(SecretService, items_are_stored_replaced_and_removed)
{
    SecretServiceKeychain keychain;
    ASSERT_THAT(keychain.open(), IsOk());
    EXPECT_THAT(keychain.get("kestrin test", "first"), IsOkAndHolds(std::nullopt));
    EXPECT_THAT(keychain.remove("kestrin test", "first"), IsOk()); // absent counts as removed

    ASSERT_THAT(keychain.set("kestrin test", "first", "secret \u4e2d\u6587"), IsOk());
    ASSERT_THAT(keychain.set("kestrin test", "second", "other"), IsOk());
    ASSERT_THAT(keychain.set("kestrin test 2", "first", "elsewhere"), IsOk());
    EXPECT_THAT(keychain.get("kestrin test", "first"), IsOkAndHolds(Optional(std::string("secret \u4e2d\u6587"))));

    ASSERT_THAT(keychain.set("kestrin test", "first", "replaced"), IsOk());
    EXPECT_THAT(keychain.get("kestrin test", "first"), IsOkAndHolds(Optional(std::string("replaced"))));

    ASSERT_THAT(keychain.remove("kestrin test", "first"), IsOk());
    EXPECT_THAT(keychain.get("kestrin test", "first"), IsOkAndHolds(std::nullopt));
    EXPECT_THAT(keychain.get("kestrin test", "second"), IsOkAndHolds(Optional(std::string("other"))));
    EXPECT_THAT(keychain.get("kestrin test 2", "first"), IsOkAndHolds(Optional(std::string("elsewhere"))));
}

TEST(SecretService, an_account_session_round_trips_in_chunks)
{
    auto keychain = std::make_shared<SecretServiceKeychain>();
    modules::account::secure_store::NativeStore store(keychain, "kestrin session test");
    std::string value;
    for (int i = 0; i < 1300; ++i)
        value += (i % 7 == 0) ? "\u00e9" : "x";
    ASSERT_THAT(modules::account::secure_store::write(store, value, "0a0b0c0d-0000-4000-8000-000000000001"), IsOk());
    EXPECT_THAT(keychain->get("kestrin session test", "session"),
        IsOkAndHolds(Optional(std::string("0a0b0c0d-0000-4000-8000-000000000001:3"))));
    EXPECT_THAT(modules::account::secure_store::read(store), IsOkAndHolds(Optional(value)));
    ASSERT_THAT(modules::account::secure_store::clear(store), IsOk());
    EXPECT_THAT(modules::account::secure_store::read(store), IsOkAndHolds(std::nullopt));
    EXPECT_THAT(keychain->get("kestrin session test", "0a0b0c0d-0000-4000-8000-000000000001-0"), IsOkAndHolds(std::nullopt));
}

}
}
