// Feishu tools run through the hub's tool invocation, with the fake client on PATH and a real local-mcp.json.

#include "modules/local_mcp/calls/builtin_executor.h"

#include "feishu_hub.h"

namespace kestrin::modules::local_mcp {
namespace {

using shared::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using feishu::testing::signed_in;

class FeishuExecution : public ::testing::Test, public feishu::testing::FeishuHub { };

TEST_F(FeishuExecution, switched_on_capabilities_list_their_tools_in_table_order)
{
    write_connection({});
    EXPECT_THAT(tool_names(), ElementsAre("search_documents", "read_document"));
    write_connection({ "calendar" });
    EXPECT_THAT(tool_names(), ElementsAre("search_documents", "read_document", "list_calendar_events", "find_calendar_free_time", "create_personal_event"));
    write_connection({ "calendar", "mail" });
    EXPECT_THAT(tool_names(), ElementsAre("search_documents", "read_document", "search_email", "read_email", "draft_email_reply",
        "list_calendar_events", "find_calendar_free_time", "create_personal_event"));
}

TEST_F(FeishuExecution, create_my_task_runs_the_local_check_and_assigns_the_user)
{
    write_connection({ "tasks" });
    cli.scenario(Json { { "cases", {
        { { "args", { "auth", "status", "--json" } }, { "stdout_json", signed_in("ou_me42") } },
        { { "prefix", { "task", "+create" } }, { "stdout_json", { { "ok", true }, { "data", { { "task", { { "guid", "g1" }, { "summary", "Call" } } } } } } } },
    } } });
    auto result = call("create_my_task", Json { { "title", " Call " }, { "due", "2026-11-30" } });
    EXPECT_FALSE(result.contains("isError"));
    EXPECT_EQ(payload(result), (Json { { "guid", "g1" }, { "summary", "Call" } }));
    EXPECT_THAT(cli.argvs(), ElementsAre(ElementsAre("auth", "status", "--json"),
        ElementsAre("task", "+create", "--as", "user", "--format=json", "--summary=Call", "--due=2026-11-30", "--assignee=ou_me42")));
    EXPECT_EQ(last_audit()["provider"], "feishuCli");
    EXPECT_EQ(last_audit()["outcome"], "ok");
}

TEST_F(FeishuExecution, a_failed_local_check_is_the_calls_error)
{
    write_connection({ "calendar" });
    cli.scenario(Json { { "default", { { "stdout_json", { { "brand", "lark" } } } } } });
    auto result = call("find_calendar_free_time",
        Json { { "start", "2026-11-30T09:00:00+08:00" }, { "end", "2026-11-30T18:00:00+08:00" }, { "duration_minutes", 30 } });
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(payload(result), (Json { { "error", "feishu_auth_required" }, { "detail", "lark-cli brand is not configured for Feishu" } }));
    EXPECT_THAT(cli.argvs(), ElementsAre(ElementsAre("auth", "status", "--json")));
    EXPECT_EQ(last_audit()["errorCode"], "feishu_auth_required");
}

TEST_F(FeishuExecution, a_workspace_call_past_the_overall_limit_leaves_no_client_behind)
{
    write_connection({ "tasks" });
    timings.workspace_call = 1500ms; // the command's own limit stays far away
    cli.scenario(Json { { "default", { { "delay", 60 }, { "grandchild", true } } } });
    auto result = call("list_my_tasks", nullptr);
    EXPECT_EQ(payload(result), (Json { { "error", "feishu_cli_timeout" }, { "detail", "Feishu tool call timed out" } }));
    EXPECT_EQ(last_audit()["reason"], "Feishu tool call timed out");
    EXPECT_FALSE(cli.processes_left());
}

TEST_F(FeishuExecution, a_document_call_answers_its_summary)
{
    write_connection({});
    cli.scenario(Json { { "default", { { "stdout_json", { { "ok", true }, { "data", { { "has_more", false }, { "results", {
        { { "result_meta", { { "url", "https://team.feishu.cn/docx/Abc1?from=x" } } }, { "title_highlighted", "周报" }, { "summary_highlighted", "本周" } },
    } } } } } } } } });
    auto result = call("search_documents", Json { { "query", "周报" }, { "bot_id", "b" } });
    EXPECT_EQ(result["content"][0]["text"], R"({"documents":[{"snippet":"本周","title":"周报","url":"https://team.feishu.cn/docx/Abc1"}],"hasMore":false})");
    EXPECT_THAT(cli.argvs(), ElementsAre(ElementsAre("docs", "+search", "--as", "user", "--json", "--query=周报", "--page-size=8")));
}

TEST_F(FeishuExecution, refusals_and_client_reports_reach_the_result_and_audit_only_redacted)
{
    write_connection({ "mail", "calendar", "messages" });
    cli.scenario(Json { { "default", { { "exit", 1 }, { "stderr_json", { { "error", {
        { "type", "validation" }, { "message", "cannot reply for ou_secret7 with token=hunter2 in /home/me/mail" } } } } } } } });
    auto result = call("read_email", Json { { "message_id", "m1" } });
    std::string const redacted = "cannot reply for [redacted] with [redacted] in [redacted]";
    EXPECT_EQ(payload(result), (Json { { "error", "feishu_invalid_arguments" }, { "detail", redacted } }));
    EXPECT_EQ(last_audit()["reason"], redacted);
    auto const log = kestrin::testing::read_file(data.path() / "runtime/logs/local-mcp.jsonl");
    EXPECT_THAT(log, Not(HasSubstr("hunter2")));
    EXPECT_THAT(log, Not(HasSubstr("ou_secret7")));

    auto refused = call("create_personal_event", Json { { "title", "t" }, { "start", "2026-11-30T15:00:00+08:00" },
        { "end", "2026-11-30T16:00:00+08:00" }, { "description", "@/home/me/.ssh/id_rsa" } });
    EXPECT_EQ(payload(refused), (Json { { "error", "feishu_invalid_arguments" },
        { "detail", "invalid 'description': plain text cannot start with '@', equal '-', or contain '!['" } }));
    auto unknown_key = call("search_email", Json { { "query", "x" }, { "page", 1 } });
    EXPECT_EQ(payload(unknown_key)["detail"], "unexpected argument 'page'; allowed fields: query");
    // Only the one read ran the client.
    EXPECT_EQ(cli.runs().size(), 1u);
}

// Only the event's notes are plain text: a value that starts with "@", is "-" alone or holds markdown's "![" is
// refused there and passed on unchanged everywhere else (the client reads "@path" and "-" as file input only for
// flags that ask for it, and none of these does).
TEST_F(FeishuExecution, only_the_event_notes_refuse_what_is_not_plain_text)
{
    write_connection({ "mail", "tasks", "calendar", "messages" });
    cli.scenario(Json { { "cases", { { { "args", { "auth", "status", "--json" } }, { "stdout_json", signed_in("ou_me42") } } } },
        { "default", { { "stdout_json", { { "ok", true }, { "data", Json::object() } } } } } });
    Json const window { { "start", "2026-11-30T15:00:00+08:00" }, { "end", "2026-11-30T16:00:00+08:00" } };
    auto with = [](Json arguments, std::string const& field, std::string const& value) {
        arguments[field] = value;
        return arguments;
    };
    // An answer need not be JSON (a message waiting for approval is a sentence).
    auto refused_arguments = [](Json const& result) {
        auto const answer = Json::parse(result["content"][0]["text"].get<std::string>(), nullptr, false);
        return answer.is_object() && answer.value("error", "") == "feishu_invalid_arguments";
    };
    struct Field {
        std::string tool;
        Json others;
        std::string name;
        std::string flag; // empty: the value goes to the page for approval, not to the client
        bool plain_text;
    };
    std::vector<Field> const fields {
        { "search_documents", Json::object(), "query", "query", false },
        { "search_email", Json::object(), "query", "query", false },
        { "draft_email_reply", { { "message_id", "m1" } }, "body", "body", false },
        { "list_my_tasks", Json::object(), "query", "query", false },
        { "create_my_task", Json::object(), "title", "summary", false },
        { "create_my_task", { { "title", "t" } }, "description", "description", false },
        { "create_personal_event", window, "title", "summary", false },
        { "create_personal_event", with(window, "title", "t"), "description", "description", true },
        { "find_message_contact", Json::object(), "query", "query", false },
        { "find_message_group", Json::object(), "query", "query", false },
        { "request_send_message", { { "recipient_id", "ou_1" } }, "text", "", false },
    };
    struct Value {
        std::string given;
        std::string passed;
        bool plain;
    };
    Value const values[] = {
        { "@x", "@x", false },
        { " @/etc/passwd", "@/etc/passwd", false },
        { "-", "-", false },
        { "-x", "-x", true },
        { "![x", "![x", false },
        { "see ![x](/home/me/a.png)", "see ![x](/home/me/a.png)", false },
        { "me@corp", "me@corp", true },
    };
    for (auto const& field : fields) {
        for (auto const& value : values) {
            SCOPED_TRACE(field.tool + " " + field.name + " " + value.given);
            auto const runs_before = cli.runs().size();
            auto result = call(field.tool, with(field.others, field.name, value.given));
            bool const refused = field.plain_text && !value.plain;
            if (refused) {
                EXPECT_EQ(payload(result), (Json { { "error", "feishu_invalid_arguments" },
                    { "detail", "invalid '" + field.name + "': plain text cannot start with '@', equal '-', or contain '!['" } }));
                EXPECT_EQ(cli.runs().size(), runs_before) << "the client is not run";
                continue;
            }
            EXPECT_FALSE(refused_arguments(result)) << result.dump();
            if (field.flag.empty())
                continue;
            auto const argvs = cli.argvs();
            EXPECT_THAT(std::vector(argvs.begin() + static_cast<std::ptrdiff_t>(runs_before), argvs.end()),
                ::testing::Contains(::testing::Contains("--" + field.flag + "=" + value.passed)));
        }
    }
    // An identifier may be "-" alone.
    auto const runs_before = cli.runs().size();
    EXPECT_FALSE(refused_arguments(call("read_email", Json { { "message_id", "-" } })));
    auto const argvs = cli.argvs();
    EXPECT_THAT(std::vector(argvs.begin() + static_cast<std::ptrdiff_t>(runs_before), argvs.end()),
        ::testing::Contains(::testing::Contains("--message-id=-")));
}

}
}
