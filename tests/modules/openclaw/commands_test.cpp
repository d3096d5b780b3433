// The gateway chat's page commands through the program's dispatcher. The in-place commands read the process
// environment, so this executable sets OPENCLAW_* for itself.

#include "lib/invoke_handler.h"

#include "modules/openclaw/connection.h"
#include "shell/testing/fake_app.h"
#include "support_openclaw/openclaw_fixture.h"

#include <cstdlib>
#include <future>

namespace kestrin::modules::openclaw {
namespace {

using namespace kestrin::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class Commands : public ::testing::Test {
protected:
    Commands()
    {
        ::setenv("OPENCLAW_HOME", install.gateway_home().c_str(), 1);
        ::unsetenv("OPENCLAW_STATE_DIR");
        ::unsetenv("OPENCLAW_GATEWAY_TOKEN");
        app.manage(std::make_shared<OpenClawChatState>(app.runtime().executor(), install.host()));
    }
    ~Commands() override { ::unsetenv("OPENCLAW_HOME"); }

    shell::Reply call(std::string const& command, Json payload = Json::object())
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        shell::Call call(app, command, std::move(payload), [answer](shell::Reply reply) { answer->set_value(std::move(reply)); });
        if (!lib::invoke_handler(std::move(call)))
            throw std::runtime_error("unknown command " + command);
        if (reply.wait_for(30s) != std::future_status::ready)
            throw std::runtime_error(command + " did not answer");
        return reply.get();
    }

    Json resolved(std::string const& command, Json payload = Json::object())
    {
        auto reply = call(command, std::move(payload));
        EXPECT_EQ(reply.outcome, shell::Outcome::Resolved) << reply.json;
        return Json::parse(reply.json);
    }

    OpenClawInstall install;
    shell::testing::FakeApp app;
};

TEST_F(Commands, preparing_the_identity_creates_it_once_and_force_recreate_replaces_it)
{
    auto status = resolved("openclaw_chat_get_device_identity_status");
    EXPECT_EQ(status["exists"], false);
    EXPECT_FALSE(status.contains("deviceId"));

    auto prepared = resolved("openclaw_chat_prepare_device_identity", { { "forceRecreate", false } });
    EXPECT_EQ(prepared["exists"], true);
    EXPECT_EQ(prepared["identityPath"], (install.gateway_home() / "kestrin-desktop/identity/device.json").string());
    auto again = resolved("openclaw_chat_prepare_device_identity", { { "forceRecreate", false } });
    EXPECT_EQ(again["deviceId"], prepared["deviceId"]);
    auto recreated = resolved("openclaw_chat_prepare_device_identity", { { "forceRecreate", true } });
    EXPECT_NE(recreated["deviceId"], prepared["deviceId"]);
    EXPECT_EQ(resolved("openclaw_chat_get_device_identity_status")["deviceId"], recreated["deviceId"]);

    auto messages = std::vector<std::string> {};
    for (auto const& event : app.events_named("openclaw-chat-debug"))
        messages.push_back(Json::parse(event.payload)["message"]);
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0], "Preparing Kestrin Desktop device identity");
    EXPECT_EQ(messages[1], "Device identity ready: " + prepared["deviceId"].get<std::string>());
    EXPECT_EQ(messages[4], "Force recreating Kestrin Desktop device identity");

    auto private_pem = Json::parse(read_file(install.gateway_home() / "kestrin-desktop/identity/device.json"))["privateKeyPem"].get<std::string>();
    auto body = private_pem.substr(private_pem.find('\n') + 1, 64);
    for (auto const& event : app.events())
        EXPECT_THAT(event.payload, Not(HasSubstr(body)));
}

TEST_F(Commands, prepare_needs_a_boolean)
{
    auto reply = call("openclaw_chat_prepare_device_identity", { { "forceRecreate", "yes" } });
    EXPECT_EQ(reply.outcome, shell::Outcome::Rejected);
    EXPECT_THAT(reply.json, HasSubstr("forceRecreate"));
}

}
}
