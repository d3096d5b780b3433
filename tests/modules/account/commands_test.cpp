// The account session commands through the program's dispatcher, on the in-memory keychain.

#include "lib/invoke_handler.h"

#include "platform/keychain/fake_keychain.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <chrono>
#include <future>

namespace kestrin::modules::account {
namespace {

using platform::keychain::FakeKeychain;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kGlobal[] = "ai.tessary.lumivox.account.v1";
constexpr char kChina[] = "ai.tessary.lumivox.account.v1.cn";
constexpr char kUnavailable[] = "\"Secure account storage unavailable\"";
constexpr char kInvalidRegion[] = "\"Invalid account region\"";

class AccountCommands : public ::testing::Test {
protected:
    void SetUp() override { platform::keychain::install(keychain); }
    void TearDown() override { platform::keychain::install(nullptr); }

    shell::Reply call(std::string const& command, Json payload)
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        shell::Call call(app, command, std::move(payload), [answer](shell::Reply reply) { answer->set_value(std::move(reply)); });
        if (!lib::invoke_handler(std::move(call)))
            throw std::runtime_error("unknown command " + command);
        if (reply.wait_for(20s) != std::future_status::ready)
            throw std::runtime_error(command + " did not answer");
        return reply.get();
    }

    static shell::Reply resolved(std::string json) { return { shell::Outcome::Resolved, std::move(json) }; }
    static shell::Reply rejected(std::string json) { return { shell::Outcome::Rejected, std::move(json) }; }

    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    shell::testing::FakeApp app;
};

TEST_F(AccountCommands, each_region_has_its_own_service)
{
    struct Case {
        Json region; // null: the key is left out
        std::optional<std::string> service;
    };
    Case const cases[] = {
        { nullptr, kGlobal },
        { "GLOBAL", kGlobal },
        { "CN", kChina },
        { "cn", std::nullopt },
        { "", std::nullopt },
        { "Global", std::nullopt },
    };
    for (auto const& c : cases) {
        keychain = std::make_shared<FakeKeychain>();
        platform::keychain::install(keychain);
        Json payload { { "value", "session-text" } };
        if (!c.region.is_null())
            payload["region"] = c.region;
        auto reply = call("account_session_write", payload);
        if (!c.service) {
            EXPECT_EQ(reply, rejected(kInvalidRegion)) << c.region;
            EXPECT_TRUE(keychain->calls().empty()) << c.region;
            continue;
        }
        EXPECT_EQ(reply, resolved("null")) << c.region;
        EXPECT_EQ(keychain->items(*c.service).size(), 2u) << c.region; // the manifest and one chunk
        payload.erase("value");
        EXPECT_EQ(call("account_session_read", payload), resolved("\"session-text\"")) << c.region;
    }
}

TEST_F(AccountCommands, an_explicit_null_region_is_the_global_one)
{
    EXPECT_EQ(call("account_session_write", Json { { "value", "v" }, { "region", nullptr } }), resolved("null"));
    EXPECT_EQ(call("account_session_read", Json::object()), resolved("\"v\""));
    EXPECT_EQ(call("account_session_read", Json { { "region", "CN" } }), resolved("null"));
}

TEST_F(AccountCommands, write_read_and_remove)
{
    EXPECT_EQ(call("account_session_read", Json { { "region", "CN" } }), resolved("null"));
    EXPECT_EQ(call("account_session_remove", Json { { "region", "CN" } }), resolved("null")); // nothing stored
    std::string const value = "{\"token\":\"\u4e2d\u6587\"}";
    EXPECT_EQ(call("account_session_write", Json { { "value", value }, { "region", "CN" } }), resolved("null"));
    EXPECT_EQ(call("account_session_read", Json { { "region", "CN" } }), resolved(Json(value).dump()));
    EXPECT_EQ(call("account_session_remove", Json { { "region", "CN" } }), resolved("null"));
    EXPECT_EQ(call("account_session_read", Json { { "region", "CN" } }), resolved("null"));
    EXPECT_TRUE(keychain->items(kChina).empty());
}

TEST_F(AccountCommands, every_write_draws_a_fresh_lower_case_prefix)
{
    ASSERT_EQ(call("account_session_write", Json { { "value", "a" } }), resolved("null"));
    auto const first = keychain->items(kGlobal)["session"];
    ASSERT_EQ(call("account_session_write", Json { { "value", "a" } }), resolved("null"));
    auto const second = keychain->items(kGlobal)["session"];
    EXPECT_NE(first, second);
    EXPECT_THAT(second, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}:1"));
}

TEST_F(AccountCommands, failures_reach_the_page_as_one_text)
{
    EXPECT_EQ(call("account_session_write", Json { { "value", "" } }), rejected(kUnavailable));
    keychain->set_unavailable(true);
    EXPECT_EQ(call("account_session_read", Json::object()), rejected(kUnavailable));
    EXPECT_EQ(call("account_session_write", Json { { "value", "v" } }), rejected(kUnavailable));
    EXPECT_EQ(call("account_session_remove", Json::object()), rejected(kUnavailable));
    keychain->set_unavailable(false);
    keychain->put(kGlobal, "session", "zz:1");
    EXPECT_EQ(call("account_session_read", Json::object()), rejected(kUnavailable));
}

}
}
