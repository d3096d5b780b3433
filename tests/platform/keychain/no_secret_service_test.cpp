// Without a Secret Service the keychain reports it and the account commands fail, with no plaintext fallback.
// Its own executable: it points the session bus at nothing before libsecret first connects.

#include "lib/invoke_handler.h"

#include "platform/keychain/keychain.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <cstdlib>
#include <future>

namespace kestrin::platform::keychain {
namespace {

using kestrin::testing::ErrorIs;
using ::testing::_;

class NoBus : public ::testing::Environment {
public:
    void SetUp() override
    {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (m_dir / "no-bus").string()).c_str(), 1);
        ::unsetenv("DISPLAY"); // no autolaunch of a bus either
    }

private:
    kestrin::testing::TempDir m_dir;
};

[[maybe_unused]] auto* const g_no_bus = ::testing::AddGlobalTestEnvironment(new NoBus);

TEST(NoSecretService, the_keychain_is_unavailable)
{
    auto keychain = installed();
    EXPECT_THAT(keychain->open(), ErrorIs(std::string(kUnavailable), _));
    EXPECT_THAT(keychain->get("kestrin test", "a"), ErrorIs(std::string(kUnavailable), _));
    EXPECT_THAT(keychain->set("kestrin test", "a", "secret"), ErrorIs(std::string(kUnavailable), _));
}

TEST(NoSecretService, account_commands_fail_and_store_nothing)
{
    shell::testing::FakeApp app;
    for (auto const& [command, payload] : std::vector<std::pair<std::string, nlohmann::json>> {
             { "account_session_write", { { "value", "secret-session" } } },
             { "account_session_read", nlohmann::json::object() },
             { "account_session_remove", { { "region", "CN" } } } }) {
        std::promise<shell::Reply> answer;
        auto reply = answer.get_future();
        shell::Call call(app, command, payload, [&answer](shell::Reply reply) { answer.set_value(std::move(reply)); });
        ASSERT_TRUE(lib::invoke_handler(std::move(call)));
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(reply.get(), (shell::Reply { shell::Outcome::Rejected, "\"Secure account storage unavailable\"" })) << command;
    }
}

}
}
