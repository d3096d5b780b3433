// The Feishu provider's page commands through the program's dispatcher, and the approval of outgoing messages
// through the hub's tool invocation and the two review commands, against the fake client.

#include "lib/invoke_handler.h"

#include "modules/local_mcp/feishu/feishu_hub.h"

#include <fmt/format.h>
#include <future>

namespace kestrin::modules::local_mcp {

using store::PendingMessage;

namespace {

using feishu::testing::kConnectionId;
using feishu::testing::signed_in;
using shared::json::Json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

std::string const kMailScopes = "mail:user_mailbox.message:readonly mail:user_mailbox.message.body:read mail:user_mailbox.message.subject:read "
                                "mail:user_mailbox.message.address:read mail:user_mailbox.message:send";
std::string const kCalendarScopes = "calendar:calendar:read calendar:calendar.event:read calendar:calendar.event:create calendar:calendar.free_busy:read";
std::string const kMessageScopes = "contact:user:search contact:user.base:readonly im:chat:read im:message im:message.send_as_user";

class FeishuCommands : public ::testing::Test, public feishu::testing::FeishuHub {
protected:
    shell::Reply raw_command(std::string name, Json arguments = Json::object())
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(lib::invoke_handler(shell::Call(app, std::move(name), std::move(arguments), [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        EXPECT_EQ(reply.wait_for(60s), std::future_status::ready);
        return reply.get();
    }

    // The page's answer: {"ok": resolved?, "value": the JSON it carried}.
    Json command(std::string name, Json arguments = Json::object())
    {
        auto value = raw_command(std::move(name), std::move(arguments));
        return Json { { "ok", value.outcome == shell::Outcome::Resolved }, { "value", Json::parse(value.json) } };
    }

    static Json rejected(std::string text) { return Json { { "ok", false }, { "value", std::move(text) } }; }

    void signed_in_with(std::string scope)
    {
        cli.scenario(Json { { "default", { { "stdout_json", signed_in("ou_me", std::move(scope)) } } } });
    }

    Json stored_connection() { return Json::parse(kestrin::testing::read_file(config())).at(0); }
};

TEST_F(FeishuCommands, a_blank_name_starts_no_process)
{
    EXPECT_EQ(command("local_mcp_connect_feishu", { { "name", " \t\u3000" } }), rejected("A connection name is required"));
    EXPECT_TRUE(cli.runs().empty());
}

TEST_F(FeishuCommands, connecting_without_a_client_leaves_the_file_as_it_was)
{
    write_connection({ "tasks" });
    auto const before = kestrin::testing::read_file(config());
    cli.uninstall();
    EXPECT_EQ(command("local_mcp_connect_feishu", { { "name", "Work" } }), rejected("feishu_cli_missing"));
    EXPECT_EQ(kestrin::testing::read_file(config()), before);
}

TEST_F(FeishuCommands, connecting_creates_one_connection_and_later_renames_it)
{
    signed_in_with("");
    auto created = command("local_mcp_connect_feishu", { { "name", "  Team A " } });
    ASSERT_EQ(created["ok"], true) << created;
    auto const& view = created["value"];
    EXPECT_EQ(view["name"], "Team A");
    EXPECT_EQ(view["endpoint"], "");
    EXPECT_EQ(view["provider"], "feishuCli");
    EXPECT_FALSE(view.contains("feishuCapabilities"));
    EXPECT_EQ(view["totalToolCount"], 2);
    EXPECT_THAT(cli.argvs(), ElementsAre(ElementsAre("auth", "status", "--json", "--verify")));
    // A change is signalled; the catalogue revision stays as it was.
    EXPECT_FALSE(state->cloud.value.revision.has_value());

    // A connection written with capabilities and switched off keeps both, and its id, under a new name.
    write_connection({ "tasks" }, { { "enabled", false } });
    auto renamed = command("local_mcp_connect_feishu", { { "name", "B" } });
    ASSERT_EQ(renamed["ok"], true) << renamed;
    auto const list = connections();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, kConnectionId);
    EXPECT_EQ(list[0].name, "B");
    EXPECT_FALSE(list[0].enabled);
    EXPECT_THAT(list[0].feishu_capabilities, ElementsAre("tasks"));
    EXPECT_EQ(renamed["value"]["id"], kConnectionId);
    EXPECT_EQ(renamed["value"]["totalToolCount"], 5);
}

TEST_F(FeishuCommands, status_lists_the_granted_capabilities)
{
    signed_in_with("task:task:read task:task:write " + kCalendarScopes);
    EXPECT_EQ(command("local_mcp_feishu_status"), (Json { { "ok", true }, { "value", { "tasks", "calendar" } } }));
    cli.scenario(Json { { "default", { { "stdout_json", { { "brand", "feishu" } } } } } });
    EXPECT_EQ(command("local_mcp_feishu_status"), rejected("feishu_auth_required"));
}

TEST_F(FeishuCommands, switching_capabilities)
{
    write_connection({});
    auto const before = kestrin::testing::read_file(config());
    signed_in_with(kCalendarScopes);
    auto switch_to = [&](std::string capability, bool enabled) {
        return command("local_mcp_set_feishu_capability", { { "id", kConnectionId }, { "capability", capability }, { "enabled", enabled } });
    };
    EXPECT_EQ(switch_to("mail", true), rejected("feishu_permission_denied"));
    EXPECT_EQ(kestrin::testing::read_file(config()), before);

    signed_in_with(kCalendarScopes + " " + kMailScopes);
    ASSERT_EQ(switch_to("calendar", true)["ok"], true);
    auto both = switch_to("mail", true);
    ASSERT_EQ(both["ok"], true) << both;
    EXPECT_EQ(both["value"]["feishuCapabilities"], Json({ "calendar", "mail" }));
    EXPECT_THAT(tool_names(), ElementsAre("search_documents", "read_document", "search_email", "read_email", "draft_email_reply",
        "list_calendar_events", "find_calendar_free_time", "create_personal_event"));
    EXPECT_EQ(stored_connection()["feishuCapabilities"], Json({ "calendar", "mail" }));

    // Switching off asks nothing of the client.
    cli.uninstall();
    auto off = command("local_mcp_set_feishu_capability", { { "id", kConnectionId }, { "capability", Json { { "calendar", nullptr } } }, { "enabled", false } });
    ASSERT_EQ(off["ok"], true) << off;
    EXPECT_EQ(stored_connection()["feishuCapabilities"], Json({ "mail" }));
    EXPECT_EQ(switch_to("mail", true), rejected("feishu_cli_missing"));

    EXPECT_EQ(command("local_mcp_set_feishu_capability", { { "id", "00000000-0000-4000-8000-000000000009" }, { "capability", "mail" }, { "enabled", false } }),
        rejected("MCP connection no longer exists"));
    auto unknown = command("local_mcp_set_feishu_capability", { { "id", kConnectionId }, { "capability", "wiki" }, { "enabled", false } });
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_THAT(unknown["value"].get<std::string>(), ::testing::HasSubstr("`mail`, `tasks`, `calendar`, `messages`"));
}

TEST_F(FeishuCommands, switching_messages_off_discards_only_this_connections_message)
{
    write_connection({ "messages", "tasks" });
    auto park = [&](std::string connection_id) {
        PendingMessage message;
        message.id = "00000000-0000-4000-8000-0000000000aa";
        message.connection_id = std::move(connection_id);
        message.created = state->now();
        state->pending_message.value = message;
    };
    auto switch_off = [&](std::string capability) {
        return command("local_mcp_set_feishu_capability", { { "id", kConnectionId }, { "capability", capability }, { "enabled", false } });
    };
    park(kConnectionId);
    ASSERT_EQ(switch_off("tasks")["ok"], true);
    EXPECT_TRUE(state->pending_message.value.has_value());
    park("00000000-0000-4000-8000-000000000002");
    ASSERT_EQ(switch_off("messages")["ok"], true);
    EXPECT_TRUE(state->pending_message.value.has_value());
    park(kConnectionId);
    write_connection({ "messages" });
    ASSERT_EQ(switch_off("messages")["ok"], true);
    EXPECT_FALSE(state->pending_message.value.has_value());
}

class FeishuApproval : public FeishuCommands {
protected:
    void SetUp() override
    {
        write_connection({ "messages" });
        answer_as("ou_me");
    }

    void answer_as(std::string open_id, Json verify_extra = Json::object(), std::string recipient_name = "Peer")
    {
        Json verify { { "args", { "auth", "status", "--json", "--verify" } }, { "stdout_json", signed_in(open_id) } };
        verify.update(verify_extra);
        cli.scenario(Json { { "cases", {
            verify,
            { { "args", { "auth", "status", "--json" } }, { "stdout_json", signed_in("ou_me") } },
            { { "prefix", { "contact", "+get-user" } }, { "stdout_json", { { "ok", true }, { "data", { { "user", { { "name", recipient_name } } } } } } } },
            { { "prefix", { "im", "chats", "get" } }, { "stdout_json", { { "ok", true }, { "data", { { "name", "Team" } } } } } },
            { { "prefix", { "im", "+messages-send" } }, { "stdout_json", { { "ok", true }, { "data", { { "message_id", "om_1" } } } } } },
        } } });
    }

    Json request(std::string text, std::string recipient = "ou_peer")
    {
        return call("request_send_message", Json { { "recipient_id", recipient }, { "text", text } });
    }

    Json pending() { return command("local_mcp_pending_feishu_message")["value"]; }

    Json review(std::string id, bool approve) { return command("local_mcp_review_feishu_message", { { "id", id }, { "approve", approve } }); }

    std::vector<std::vector<std::string>> sends()
    {
        std::vector<std::vector<std::string>> result;
        for (auto const& argv : cli.argvs()) {
            if (argv.size() > 1 && argv[0] == "im" && argv[1] == "+messages-send")
                result.push_back(argv);
        }
        return result;
    }
};

TEST_F(FeishuApproval, a_request_waits_for_the_page_and_an_approval_sends_that_very_message)
{
    auto answer = request(" Hello there ");
    EXPECT_FALSE(answer.contains("isError")) << answer;
    EXPECT_EQ(payload(answer), (Json { { "status", "pending_desktop_confirmation" }, { "recipient", "Peer" },
                                   { "message", "Open Lumivox Desktop > AI Tools to review and send this message." } }));
    auto const shown = pending();
    ASSERT_TRUE(shown.is_object()) << shown;
    auto const id = shown["id"].get<std::string>();
    EXPECT_EQ(raw_command("local_mcp_pending_feishu_message").json,
        fmt::format(R"({{"id":"{}","sender":"Me","recipientId":"ou_peer","recipient":"Peer","text":"Hello there"}})", id));
    EXPECT_TRUE(sends().empty());

    // The id is accepted in any UUID form.
    std::string upper = id;
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    EXPECT_EQ(review(upper, true), (Json { { "ok", true }, { "value", true } }));
    EXPECT_THAT(sends(), ElementsAre(ElementsAre("im", "+messages-send", "--as", "user", "--format=json", "--user-id=ou_peer", "--text=Hello there",
        "--idempotency-key=" + id)));
    EXPECT_EQ(review(id, true), rejected("feishu_approval_expired"));
    EXPECT_EQ(sends().size(), 1u);
    EXPECT_TRUE(pending().is_null());
}

TEST_F(FeishuApproval, identical_requests_share_one_message_for_180_seconds)
{
    request("Hi");
    auto const first = pending()["id"];
    advance(179s);
    auto again = request("Hi");
    EXPECT_EQ(payload(again)["status"], "pending_desktop_confirmation");
    EXPECT_EQ(pending()["id"], first);
    advance(1s);
    request("Hi");
    auto const second = pending()["id"];
    EXPECT_TRUE(second.is_string());
    EXPECT_NE(second, first);
    EXPECT_TRUE(sends().empty());
}

TEST_F(FeishuApproval, a_different_message_waits_until_the_first_is_settled)
{
    request("First");
    auto const first = pending()["id"].get<std::string>();
    auto refused = request("Second");
    EXPECT_EQ(payload(refused), (Json { { "error", "feishu_previous_approval_pending" } }));
    EXPECT_EQ(pending()["id"], first);

    EXPECT_EQ(review(first, false), (Json { { "ok", true }, { "value", false } }));
    EXPECT_TRUE(pending().is_null());
    EXPECT_EQ(review(first, true), rejected("feishu_approval_expired"));
    EXPECT_EQ(review(first, false), rejected("feishu_approval_expired"));
    request("Second");
    EXPECT_EQ(pending()["text"], "Second");

    advance(180s);
    request("Third", "oc_team");
    EXPECT_EQ(pending()["text"], "Third");
    EXPECT_EQ(pending()["recipient"], "Team");
    EXPECT_TRUE(sends().empty());
}

TEST_F(FeishuApproval, an_approval_that_crosses_180_seconds_during_the_check_fails)
{
    request("Hi");
    auto const id = pending()["id"].get<std::string>();
    advance(179s);
    answer_as("ou_me", Json { { "delay", 1 } });
    auto reply = std::async(std::launch::async, [&] { return review(id, true); });
    // Once the verified check has started, the clock passes 180 s while the client runs.
    ASSERT_TRUE(kestrin::testing::eventually([&] { return cli.argvs().size() >= 3; }));
    ASSERT_EQ(cli.argvs().size(), 3u);
    advance(1s);
    EXPECT_EQ(reply.get(), rejected("feishu_approval_expired"));
    EXPECT_TRUE(sends().empty());
    EXPECT_TRUE(pending().is_null());
}

TEST_F(FeishuApproval, refusals_send_nothing)
{
    // Another user signed in since the preparation.
    request("Hi");
    auto id = pending()["id"].get<std::string>();
    answer_as("ou_somebody_else");
    EXPECT_EQ(review(id, true), rejected("feishu_approval_expired"));
    EXPECT_TRUE(pending().is_null());

    // The capability was switched off meanwhile: the message is gone too.
    answer_as("ou_me");
    request("Hi");
    id = pending()["id"].get<std::string>();
    write_connection({ "tasks" });
    EXPECT_EQ(review(id, true), rejected("feishu_approval_expired"));
    EXPECT_TRUE(pending().is_null());

    // The tool was disabled for the connection.
    write_connection({ "messages" });
    request("Hi");
    id = pending()["id"].get<std::string>();
    write_connection({ "messages" }, { { "disabledTools", { "request_send_message" } } });
    EXPECT_EQ(review(id, true), rejected("feishu_approval_expired"));

    // Another id, and an expired message.
    write_connection({ "messages" });
    request("Hi");
    id = pending()["id"].get<std::string>();
    EXPECT_EQ(review("00000000-0000-4000-8000-000000000001", true), rejected("feishu_approval_expired"));
    EXPECT_EQ(pending()["id"], id);
    advance(180s);
    EXPECT_EQ(review(id, true), rejected("feishu_approval_expired"));
    EXPECT_FALSE(review("not-a-uuid", true)["ok"]);
    EXPECT_TRUE(sends().empty());
}

TEST_F(FeishuApproval, a_blank_recipient_name_stores_nothing)
{
    answer_as("ou_me", Json::object(), "  ");
    EXPECT_EQ(payload(request("Hi")), (Json { { "error", "feishu_recipient_unavailable" } }));
    EXPECT_TRUE(pending().is_null());
    EXPECT_FALSE(state->pending_message.value.has_value());
}

TEST_F(FeishuApproval, the_page_reads_null_after_expiry_and_the_slot_is_emptied)
{
    request("Hi");
    advance(200s);
    EXPECT_TRUE(state->pending_message.value.has_value());
    EXPECT_TRUE(pending().is_null());
    EXPECT_FALSE(state->pending_message.value.has_value());
}

TEST_F(FeishuApproval, a_slow_preparation_times_out_and_leaves_no_client_behind)
{
    timings.message_prepare = 1500ms;
    cli.scenario(Json { { "cases", {
        { { "args", { "auth", "status", "--json" } }, { "stdout_json", signed_in("ou_me") } },
        { { "prefix", { "contact" } }, { "delay", 60 }, { "grandchild", true } },
    } } });
    EXPECT_EQ(payload(request("Hi")), (Json { { "error", "feishu_cli_timeout" }, { "detail", "Feishu message prepare timed out" } }));
    EXPECT_FALSE(cli.processes_left());
    EXPECT_FALSE(state->pending_message.value.has_value());
}

}
}
