// The gateway chat's page commands through the program's dispatcher. The in-place commands read the process
// environment, so this executable sets OPENCLAW_* for itself.

#include "lib/invoke_handler.h"

#include "modules/openclaw/connection.h"
#include "modules/openclaw/sessions.h"
#include "support_http/http_fixture.h"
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

    void start(Json scenario)
    {
        auto started = FakeGateway::start(scenario, install);
        if (!started)
            throw std::runtime_error(started.error().message);
        gateway = std::move(*started);
    }
    std::vector<std::string> statuses() const
    {
        std::vector<std::string> found;
        for (auto const& event : app.events_named("openclaw-chat-status")) {
            auto payload = Json::parse(event.payload);
            found.push_back(payload["status"].get<std::string>() + " " + payload["summary"].get<std::string>());
        }
        return found;
    }

    OpenClawInstall install;
    shell::testing::FakeApp app;
    std::unique_ptr<FakeGateway> gateway;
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

TEST_F(Commands, connect_and_disconnect_report_the_connection)
{
    install.environment->set("OPENCLAW_GATEWAY_TOKEN", "t");
    start({});
    EXPECT_EQ(resolved("openclaw_chat_connect"), Json({ { "status", "connected" }, { "summary", "实时连接已建立" } }));
    EXPECT_EQ(resolved("openclaw_chat_disconnect"), Json({ { "status", "disconnected" }, { "summary", "已断开实时连接" } }));
    ASSERT_TRUE(gateway->wait_for("closed", 1));
    EXPECT_EQ(gateway->entries("closed").at(0)["close_frame"], true);
    EXPECT_THAT(statuses(), ::testing::Contains("disconnected 已断开实时连接"));
    EXPECT_EQ(resolved("openclaw_chat_disconnect")["status"], "disconnected");
}

TEST_F(Commands, connecting_to_a_closed_port_fails_without_an_error_status)
{
    install.environment->set("OPENCLAW_GATEWAY_TOKEN", "t");
    install.write_config({ { "gateway", { { "port", closed_loopback_port() } } } });
    auto reply = call("openclaw_chat_connect");
    EXPECT_EQ(reply.outcome, shell::Outcome::Rejected);
    EXPECT_THAT(reply.json, HasSubstr("Connection refused"));
    EXPECT_THAT(statuses(), ::testing::ElementsAre("connecting 正在建立 Gateway 实时连接"));
    // The session list fails with the request's text.
    auto listed = call("openclaw_chat_list_sessions");
    EXPECT_EQ(listed.outcome, shell::Outcome::Rejected);
    EXPECT_THAT(listed.json, HasSubstr("Failed to connect to Gateway WebSocket: Connection refused"));
}

TEST(SessionKeys, only_the_fixed_desktop_keys_validate)
{
    struct Case {
        std::string key;
        std::string outcome; // "agent kind" or the error
    };
    std::string const fixed_only = "Only fixed desktop OpenClaw sessions are available.";
    std::string const agent_only = "Only the server configured OpenClaw agent 'kestrin' is supported.";
    std::vector<Case> cases {
        { "agent:kestrin:desktop:chat", "kestrin chat" },
        { " agent: kestrin :desktop: client ", "kestrin client" },
        { "agent:kestrin:desktop:Chat", fixed_only },
        { "agent:kestrin:mobile:chat", fixed_only },
        { "agent:kestrin:desktop:chat:x", fixed_only },
        { "agent:kestrin:desktop:", fixed_only },
        { "Agent:kestrin:desktop:chat", fixed_only },
        { "agent:other:desktop:chat", agent_only },
        { "agent:other:desktop:bogus", fixed_only },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.key);
        auto validated = validate_fixed_session_key(test.key);
        EXPECT_EQ(validated ? validated->agent_id + " " + validated->kind : validated.error().message, test.outcome);
    }
    EXPECT_EQ(fixed_session_key("  ", "task"), "agent:kestrin:desktop:task");
}

TEST_F(Commands, the_active_session_round_trips_through_its_file)
{
    set_clock_for_testing([] { return std::uint64_t { 1700000000123 }; });
    EXPECT_EQ(resolved("openclaw_chat_get_active_session"), Json(nullptr));
    auto set = resolved("openclaw_chat_set_active_session", { { "agentId", " kestrin " }, { "sessionKey", "agent: kestrin :desktop: task " } });
    auto path = install.gateway_home() / "kestrin-desktop" / "active-desktop-chat-session.json";
    EXPECT_EQ(read_file(path),
        "{\n  \"agentId\": \"kestrin\",\n  \"sessionKey\": \"agent:kestrin:desktop:task\",\n  \"relatedSessionKeys\": [\n"
        "    \"agent:kestrin:desktop:chat\",\n    \"agent:kestrin:desktop:task\",\n    \"agent:kestrin:desktop:reference\",\n"
        "    \"agent:kestrin:desktop:scratch\"\n  ],\n  \"updatedAtMs\": 1700000000123\n}");
    EXPECT_EQ(resolved("openclaw_chat_get_active_session"), set);
    auto client = resolved("openclaw_chat_set_active_session", { { "agentId", "kestrin" }, { "sessionKey", "agent:kestrin:desktop:client" } });
    EXPECT_EQ(client["relatedSessionKeys"], Json::array({ "agent:kestrin:desktop:client" }));
    set_clock_for_testing({});

    struct Refusal {
        Json payload;
        std::string error;
    };
    for (auto const& test : { Refusal { { { "agentId", "" }, { "sessionKey", "agent:kestrin:desktop:chat" } }, "Session key agent does not match the requested agent." },
             Refusal { { { "agentId", "Kestrin" }, { "sessionKey", "agent:kestrin:desktop:chat" } }, "Session key agent does not match the requested agent." },
             Refusal { { { "agentId", "kestrin" }, { "sessionKey", "   " } }, "Session key cannot be empty." } }) {
        auto reply = call("openclaw_chat_set_active_session", test.payload);
        EXPECT_EQ(reply.outcome, shell::Outcome::Rejected);
        EXPECT_EQ(reply.json, Json(test.error).dump());
    }

    struct Stored {
        std::string text;
        std::optional<std::string> error_start;
    };
    for (auto const& test : { Stored { "", "Failed to parse active session file: " },
             Stored { R"({"agentId":"a","sessionKey":"k","relatedSessionKeys":[]})", "Failed to parse active session file: " },
             Stored { R"({"agentId":"a","agentId":"a","sessionKey":"k","relatedSessionKeys":[],"updatedAtMs":1})", "Failed to parse active session file: " },
             Stored { R"({"agentId":"a","sessionKey":"k","relatedSessionKeys":["x"],"updatedAtMs":1,"extra":true})", std::nullopt } }) {
        SCOPED_TRACE(test.text);
        write_file(path, test.text);
        auto reply = call("openclaw_chat_get_active_session");
        if (test.error_start) {
            EXPECT_EQ(reply.outcome, shell::Outcome::Rejected);
            EXPECT_THAT(reply.json, ::testing::StartsWith("\"" + *test.error_start));
        } else {
            EXPECT_EQ(Json::parse(reply.json)["sessionKey"], "k");
        }
    }
}

TEST_F(Commands, the_session_list_merges_the_gateways_data_into_the_fixed_slots)
{
    install.environment->set("OPENCLAW_GATEWAY_TOKEN", "t");
    Json gateway_sessions = Json::array({
        { { "key", "agent:kestrin:desktop:chat" }, { "label", "Mine" }, { "displayName", "Old name" }, { "updatedAt", 5 } },
        { { "sessionKey", " agent:kestrin:desktop:task " }, { "tokens", 10 } },
        { { "key", 7 }, { "sessionKey", "agent:kestrin:desktop:scratch" } },
        { { "key", "agent:kestrin:main" }, { "label", "not fixed" } },
        "not an object",
    });
    start({ { "methods", { { "sessions.list", Json::array({ { { "payload", { { "sessions", gateway_sessions } } } }, { { "payload", gateway_sessions } },
                                                     { { "payload", "other" } } }) } } } });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto listed = resolved("openclaw_chat_list_sessions");
        EXPECT_EQ(listed["count"], 5);
        EXPECT_EQ(listed["fixed"], true);
        auto const& sessions = listed["sessions"];
        ASSERT_EQ(sessions.size(), 5u);
        std::vector<std::string> keys;
        for (auto const& session : sessions)
            keys.push_back(session["key"]);
        EXPECT_THAT(keys, ::testing::ElementsAre("agent:kestrin:desktop:chat", "agent:kestrin:desktop:task", "agent:kestrin:desktop:reference",
                              "agent:kestrin:desktop:scratch", "agent:kestrin:desktop:client"));
        EXPECT_EQ(sessions[0]["displayName"], "当前对话");
        EXPECT_EQ(sessions[0]["fixedSlotRole"], "当前模式 Agent 的默认桌面聊天");
        EXPECT_EQ(sessions[4]["routingCues"], Json::array());
        EXPECT_EQ(sessions[4]["sortOrder"], 4);
        EXPECT_EQ(sessions[3]["voiceReserved"], false);
        EXPECT_FALSE(sessions[3].contains("sessionKey"));
        if (round < 2) {
            EXPECT_EQ(sessions[0]["label"], "Mine");
            EXPECT_EQ(sessions[0]["updatedAt"], 5);
            EXPECT_EQ(sessions[1]["tokens"], 10);
        } else {
            EXPECT_FALSE(sessions[0].contains("label"));
        }
    }
    EXPECT_EQ(gateway->requests().at(0)["params"], Json::object());
}

}
}
