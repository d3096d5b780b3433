// The gateway chat's page commands through the program's dispatcher. The in-place commands read the process
// environment, so this executable sets OPENCLAW_* for itself.

#include "lib/invoke_handler.h"

#include "modules/openclaw/connection.h"
#include "modules/openclaw/sessions.h"
#include "support_http/http_fixture.h"
#include "shell/testing/fake_app.h"
#include "support_openclaw/openclaw_fixture.h"

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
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

TEST_F(Commands, a_gateway_that_drops_the_handshake_is_only_not_reachable_yet)
{
    install.environment->set("OPENCLAW_GATEWAY_TOKEN", "t");
    struct Case {
        std::string name;
        Json scenario;
        std::string error_start;
    };
    std::vector<Case> const cases {
        { "before the challenge", { { "close_after_upgrade", "abort" } }, "Gateway challenge read failed: " },
        { "before hello-ok", { { "protocols", { { "4", { { "abort", true } } } } } }, "Gateway connect read failed: " },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        start(test.scenario);
        auto reply = call("openclaw_chat_connect");
        EXPECT_EQ(reply.outcome, shell::Outcome::Rejected);
        EXPECT_THAT(reply.json, ::testing::StartsWith("\"" + test.error_start));
        gateway.reset();
    }
    EXPECT_THAT(statuses(), ::testing::ElementsAre("connecting 正在建立 Gateway 实时连接", "connecting 正在建立 Gateway 实时连接"));
}

TEST_F(Commands, a_failed_record_write_names_the_file_and_the_systems_text)
{
    struct Case {
        std::string command;
        Json payload;
        std::filesystem::path target;
        std::string error;
    };
    auto const state_dir = install.gateway_home() / "kestrin-desktop";
    std::vector<Case> const cases {
        { "openclaw_chat_prepare_device_identity", { { "forceRecreate", true } }, state_dir / "identity" / "device.json",
            "Failed to write device identity file: Is a directory" },
        { "openclaw_chat_set_active_session", { { "agentId", "kestrin" }, { "sessionKey", "agent:kestrin:desktop:chat" } },
            state_dir / "active-desktop-chat-session.json", "Failed to write active session file: Is a directory" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.command);
        // A directory where the file belongs: the rename that publishes the record fails, whoever runs the test.
        std::filesystem::create_directories(test.target);
        auto reply = call(test.command, test.payload);
        EXPECT_EQ(reply.outcome, shell::Outcome::Rejected);
        EXPECT_EQ(reply.json, Json(test.error).dump());
    }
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
        auto reply = call("openclaw_chat_list_sessions");
        ASSERT_EQ(reply.outcome, shell::Outcome::Resolved) << reply.json;
        if (round == 0) {
            // The gateway's members and ours, written in one order by name.
            EXPECT_THAT(reply.json, ::testing::StartsWith(R"({"count":5,"fixed":true,"sessions":[{"agentId":"kestrin","channel":"desktop",)"
                                                          R"("chatType":"agent","displayName":"当前对话","fixedSlotDescription":"当前模式 Agent 的默认桌面聊天",)"
                                                          R"("fixedSlotId":"chat","fixedSlotName":"当前对话","fixedSlotRole":"当前模式 Agent 的默认桌面聊天",)"
                                                          R"("key":"agent:kestrin:desktop:chat","label":"Mine","routingCues":["当前对话","默认聊天","桌面聊天"],)"
                                                          R"("sortOrder":0,"systemDefined":true,"updatedAt":5,"voiceReserved":false},{"agentId":"kestrin",)"));
        }
        auto listed = Json::parse(reply.json);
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

TEST_F(Commands, hiding_messages_updates_the_store_and_history_filters_it)
{
    install.environment->set("OPENCLAW_GATEWAY_TOKEN", "t");
    auto store_path = install.gateway_home() / "kestrin-desktop" / "hidden-chat-messages.json";
    std::uint64_t now = 1000;
    set_clock_for_testing([&now] { return now; });
    auto first = resolved("openclaw_chat_delete_history_messages", { { "sessionKey", " agent:kestrin:desktop:chat " }, { "messageIds", { "b", " a ", "b", "" } } });
    EXPECT_EQ(first, Json({ { "sessionKey", "agent:kestrin:desktop:chat" }, { "deleted", 2 }, { "hiddenMessageIds", { "a", "b" } }, { "updatedAtMs", 1000 } }));
    now = 2000;
    auto second = resolved("openclaw_chat_delete_history_messages", { { "sessionKey", "agent:kestrin:desktop:chat" }, { "messageIds", { "a" } } });
    EXPECT_EQ(second["deleted"], 0);
    EXPECT_EQ(second["updatedAtMs"], 2000);
    set_clock_for_testing({});
    EXPECT_EQ(read_file(store_path), "{\n  \"version\": 1,\n  \"sessions\": {\n    \"agent:kestrin:desktop:chat\": [\n      \"a\",\n      \"b\"\n    ]\n  },\n  \"updatedAtMs\": 2000\n}\n");

    auto empty_ids = call("openclaw_chat_delete_history_messages", { { "sessionKey", "agent:kestrin:desktop:chat" }, { "messageIds", { "", "  " } } });
    EXPECT_EQ(empty_ids.json, Json("No chat message ids were provided.").dump());

    Json history { { "messages", Json::array({ { { "__kestrinDesktopDeleteId", " a " }, { "role", "user" } }, "plain", { { "__openclaw", { { "id", "b" } } } }, { { "id", "c" } } }) } };
    start({ { "methods", { { "chat.history", Json::array({ { { "error", { { "message", "unknown method" } } } } }) },
                             { "sessions.get", Json::array({ { { "payload", history } } }) } } } });
    auto fetched = resolved("openclaw_chat_get_history", { { "sessionKey", "agent:kestrin:desktop:chat" } });
    EXPECT_EQ(fetched["hiddenMessageCount"], 1);
    ASSERT_EQ(fetched["messages"].size(), 3u);
    EXPECT_EQ(fetched["messages"][0], "plain");
    EXPECT_EQ(fetched["messages"][1]["__kestrinDesktopDeleteId"], "openclaw:id:b");
    EXPECT_EQ(fetched["messages"][2]["__kestrinDesktopDeleteId"], "message:id:c");
    auto requests = gateway->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["params"], Json({ { "sessionKey", "agent:kestrin:desktop:chat" } }));
    EXPECT_EQ(requests[1]["params"], Json({ { "key", "agent:kestrin:desktop:chat" } }));

    // A store that cannot be read fails a hide, while a history fetch goes on without hiding anything.
    write_file(store_path, "{}");
    auto refused = call("openclaw_chat_delete_history_messages", { { "sessionKey", "agent:kestrin:desktop:chat" }, { "messageIds", { "c" } } });
    EXPECT_EQ(refused.outcome, shell::Outcome::Rejected);
    EXPECT_THAT(refused.json, HasSubstr("Failed to parse hidden chat messages file: missing field `version`"));
    EXPECT_EQ(read_file(store_path), "{}");
    auto unfiltered = resolved("openclaw_chat_get_history", { { "sessionKey", "agent:kestrin:desktop:chat" } });
    EXPECT_EQ(unfiltered["hiddenMessageCount"], 0);
    EXPECT_EQ(unfiltered["messages"].size(), 4u);
}

TEST_F(Commands, sending_appends_the_context_and_registers_the_run)
{
    install.environment->set("OPENCLAW_GATEWAY_TOKEN", "t");
    start({ { "methods", { { "chat.send", Json::array({ { { "payload", { { "runId", "run-1" }, { "status", "started" } } } },
                                              { { "payload", { { "id", "run-2" } } } } }) } } } });
    auto staged = resolved("openclaw_chat_stage_attachment", { { "fileName", "pack.zip" }, { "mimeType", nullptr }, { "base64Data", "UEsDBA==" } });
    EXPECT_EQ(staged["kind"], "zip");
    EXPECT_FALSE(staged.contains("mimeType"));

    auto sent = resolved("openclaw_chat_send_message", { { "sessionKey", "agent:kestrin:desktop:task" }, { "message", "  hi  " },
                                                           { "idempotencyKey", " key-1 " }, { "thinking", "  " }, { "attachments", Json::array({ staged }) } });
    EXPECT_EQ(sent, Json({ { "runId", "run-1" }, { "status", "started" } }));
    auto params = gateway->requests().at(0)["params"];
    EXPECT_EQ(params["sessionKey"], "agent:kestrin:desktop:task");
    EXPECT_EQ(params["idempotencyKey"], "key-1");
    EXPECT_FALSE(params.contains("thinking"));
    auto message = params["message"].get<std::string>();
    EXPECT_THAT(message, ::testing::StartsWith("  hi  \n\n---\n"));
    EXPECT_THAT(message, HasSubstr("- pack.zip [zip; 4 bytes; sha256=" + staged["sha256"].get<std::string>() + "] path=" + staged["path"].get<std::string>()));
    EXPECT_THAT(message, HasSubstr("如果用户要求安装 skill"));

    // The array form of the record is read too; the answer's id becomes the run id.
    Json as_array = Json::array({ staged["id"], staged["fileName"], nullptr, staged["sizeBytes"], staged["path"], staged["sha256"], staged["kind"] });
    auto second = resolved("openclaw_chat_send_message", { { "sessionKey", "agent:kestrin:desktop:task" }, { "message", "again" },
                                                             { "thinking", " deep " }, { "attachments", Json::array({ as_array }) } });
    EXPECT_EQ(second, Json({ { "id", "run-2" }, { "runId", "run-2" } }));
    auto second_params = gateway->requests().at(1)["params"];
    EXPECT_EQ(second_params["thinking"], "deep");
    EXPECT_THAT(second_params["idempotencyKey"].get<std::string>(), ::testing::StartsWith("kestrin-desktop-"));
}

TEST_F(Commands, a_long_chinese_file_name_is_staged_within_the_file_systems_limit)
{
    install.environment->set("OPENCLAW_GATEWAY_TOKEN", "t");
    start({ { "methods", { { "chat.send", Json::array({ { { "payload", { { "runId", "run-1" }, { "status", "started" } } } } }) } } } });
    std::string name;
    for (int i = 0; i < 100; ++i)
        name += "长";
    auto staged = resolved("openclaw_chat_stage_attachment", { { "fileName", name + ".txt" }, { "base64Data", "aGVsbG8=" } });
    EXPECT_EQ(staged["fileName"], name.substr(0, 85 * 3));
    EXPECT_EQ(read_file(staged["path"].get<std::string>()), "hello");
    auto sent = call("openclaw_chat_send_message", { { "sessionKey", "agent:kestrin:desktop:chat" }, { "message", "look" },
                                                       { "attachments", Json::array({ staged }) } });
    EXPECT_EQ(sent.outcome, shell::Outcome::Resolved) << sent.json;
}

TEST_F(Commands, a_failed_staging_leaves_no_upload_folder_behind)
{
    auto uploads = install.gateway_home() / "kestrin-desktop" / "uploads";
    resolved("openclaw_chat_stage_attachment", { { "fileName", "first.txt" }, { "base64Data", "aGVsbG8=" } });
    auto entries = [&] { return std::distance(std::filesystem::directory_iterator(uploads), std::filesystem::directory_iterator()); };
    ASSERT_EQ(entries(), 1);

    // A file size limit of 4 bytes makes the write of the 11-byte attachment fail half way.
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny { 4, saved.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto reply = call("openclaw_chat_stage_attachment", { { "fileName", "second.txt" }, { "base64Data", "aGVsbG8gd29ybGQ=" } });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(reply.outcome, shell::Outcome::Rejected);
    EXPECT_THAT(reply.json, HasSubstr("Failed to write attachment"));
    EXPECT_EQ(entries(), 1);
}

TEST_F(Commands, forged_attachment_records_are_refused_before_sending)
{
    install.environment->set("OPENCLAW_GATEWAY_TOKEN", "t");
    start({});
    auto staged = resolved("openclaw_chat_stage_attachment", { { "fileName", "a.txt" }, { "base64Data", "aGVsbG8=" } });
    auto link_dir = install.gateway_home() / "kestrin-desktop" / "uploads" / "0b1e6f2e-1c64-4a4a-9a4e-1f2d3c4b5a69";
    std::filesystem::create_directories(link_dir);
    std::filesystem::create_symlink("/etc/passwd", link_dir / "passwd");
    struct Forgery {
        std::string name;
        std::function<void(Json&)> change;
    };
    std::vector<Forgery> forgeries {
        { "path outside uploads", [](Json& r) { r["path"] = "/etc/passwd"; } },
        { "symbolic link", [&](Json& r) { r["id"] = link_dir.filename().string(); r["fileName"] = "passwd"; r["path"] = (link_dir / "passwd").string(); } },
        { "size differs", [](Json& r) { r["sizeBytes"] = 6; } },
        { "line feed in the name", [](Json& r) { r["fileName"] = "a.txt\n- evil"; } },
        { "not a uuid", [](Json& r) { r["id"] = "../x"; } },
    };
    for (auto const& forgery : forgeries) {
        SCOPED_TRACE(forgery.name);
        auto record = staged;
        forgery.change(record);
        auto reply = call("openclaw_chat_send_message", { { "sessionKey", "agent:kestrin:desktop:chat" }, { "message", "install this" },
                                                            { "attachments", Json::array({ record }) } });
        EXPECT_EQ(reply.outcome, shell::Outcome::Rejected);
        EXPECT_EQ(reply.json, Json("Attachment is not a staged upload: " + record["id"].get<std::string>()).dump());
    }
    EXPECT_TRUE(gateway->requests().empty());
}

TEST_F(Commands, without_a_live_connection_the_answer_is_not_streamed)
{
    // The protocol is refused, so the message goes through the command line and no run can be registered.
    install.environment->set("OPENCLAW_GATEWAY_TOKEN", "t");
    start({ { "protocols", { { "4", { { "error", "protocol mismatch" } } }, { "3", { { "error", "protocol mismatch" } } } } } });
    install.set_rules(Json::array({ { { "argv_prefix", { "--log-level", "silent", "--no-color", "gateway", "call", "chat.send" } },
        { "stdout", R"({"ok":true,"payload":{"runId":"r9"}})" } } }));
    auto sent = resolved("openclaw_chat_send_message", { { "sessionKey", "agent:kestrin:desktop:chat" }, { "message", "hi" } });
    EXPECT_EQ(sent, Json({ { "gatewayRealtime", false } }));
}

TEST_F(Commands, aborting_walks_the_methods_then_falls_back_to_the_command_line)
{
    install.environment->set("OPENCLAW_GATEWAY_TOKEN", "t");
    start({ { "methods", { { "sessions.abort", Json::array({ { { "payload", { { "aborted", true } } } } }) } } } });
    EXPECT_EQ(resolved("openclaw_chat_abort_session", { { "sessionKey", "agent:kestrin:desktop:chat" }, { "runId", " r1 " } }), Json({ { "aborted", true } }));
    auto requests = gateway->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["method"], "chat.abort");
    EXPECT_EQ(requests[0]["params"], Json({ { "sessionKey", "agent:kestrin:desktop:chat" }, { "runId", "r1" } }));
    EXPECT_EQ(requests[1]["params"], Json({ { "sessionKey", "agent:kestrin:desktop:chat" } }));
    EXPECT_EQ(requests[2]["params"], Json({ { "key", "agent:kestrin:desktop:chat" } }));
    gateway.reset();

    // Without a run id three methods are tried, then the session key is cancelled (here the fake knows no task).
    start({});
    auto unknown = call("openclaw_chat_abort_session", { { "sessionKey", "agent:kestrin:desktop:chat" }, { "runId", "  " } });
    EXPECT_EQ(unknown.outcome, shell::Outcome::Rejected);
    EXPECT_EQ(gateway->requests().size(), 3u);
    EXPECT_EQ(install.runs().back().back(), "agent:kestrin:desktop:chat");
    gateway.reset();

    install.write_config({ { "gateway", { { "port", closed_loopback_port() } } } });
    std::vector<std::string> const cancel { "--log-level", "silent", "--no-color", "tasks", "cancel", "r1" };
    install.set_rules(Json::array({ { { "argv", cancel }, { "stdout", "cancelled r1\n" } } }));
    auto fallback = resolved("openclaw_chat_abort_session", { { "sessionKey", "agent:kestrin:desktop:chat" }, { "runId", "r1" } });
    EXPECT_EQ(fallback["status"], "cancelled");
    EXPECT_EQ(fallback["source"], "tasks.cancel");
    EXPECT_EQ(fallback["lookup"], "r1");
    EXPECT_EQ(fallback["detail"], "cancelled r1");
    EXPECT_THAT(fallback["gatewayError"].get<std::string>(), HasSubstr("Connection refused"));
    EXPECT_EQ(install.runs().back(), cancel);

    install.set_rules(Json::array({ { { "argv", cancel }, { "stderr", "no such task" }, { "exit", 1 } } }));
    auto failed = call("openclaw_chat_abort_session", { { "sessionKey", "agent:kestrin:desktop:chat" }, { "runId", "r1" } });
    EXPECT_EQ(failed.json, Json("OpenClaw command failed (--log-level silent --no-color tasks cancel r1): no such task").dump());

    auto option_like = call("openclaw_chat_abort_session", { { "sessionKey", "agent:kestrin:desktop:chat" }, { "runId", "-x" } });
    EXPECT_EQ(option_like.outcome, shell::Outcome::Rejected);
    EXPECT_THAT(option_like.json, HasSubstr("Connection refused"));
    EXPECT_EQ(install.runs().size(), 3u);

    auto blank = call("openclaw_chat_abort_session", { { "sessionKey", "  " } });
    EXPECT_EQ(blank.json, Json("Session key cannot be empty.").dump());
    EXPECT_EQ(install.runs().size(), 3u);
}

}
}
