// The workspace tools: definitions, argument checks, command lines and the shaping of answers.

#include "modules/local_mcp/feishu/workspace.h"

#include "matchers.h"
#include "support/test_support.h"

#include <variant>

namespace kestrin::modules::local_mcp::feishu::workspace {
namespace {

using feishu::testing::Holds;
using ::testing::ElementsAre;

using Words = std::vector<std::string>;
using Expected = std::variant<Words, std::string>; // the command line, or the refusal text

std::string repeated(std::string_view piece, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

struct Case {
    std::string name;
    std::string tool;
    Json arguments;
    Expected expected;
};

void check(std::span<Case const> cases)
{
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto operation = named(test.tool);
        ASSERT_TRUE(operation);
        auto words = build_arguments(*operation, test.arguments);
        if (auto const* expected = std::get_if<Words>(&test.expected))
            EXPECT_THAT(words, Holds(*expected));
        else
            EXPECT_THAT(words, feishu::testing::RefusedWith(std::get<std::string>(test.expected)));
    }
}

Words search_words(std::string query)
{
    return { "mail", "+triage", "--as", "user", "--format=json", "--max=8", "--query=" + query };
}

Words tasks_words(std::optional<std::string> query = std::nullopt)
{
    Words words { "task", "+get-my-tasks", "--as", "user", "--format=json", "--complete=false" };
    if (query)
        words.push_back("--query=" + *query);
    return words;
}

TEST(WorkspaceArguments, keys)
{
    Case const cases[] = {
        { "the golden example", "search_email", { { "query", "报销" } }, search_words("报销") },
        { "skipped keys", "search_email", { { "query", "x" }, { "bot_id", 1 }, { "client_ext_info", { { "a", 1 } } }, { "product_id", "p" } }, search_words("x") },
        { "the smaller unexpected key is named", "search_email", { { "query", "x" }, { "zz", 1 }, { "aa", 1 } },
            "unexpected argument 'aa'; allowed fields: query" },
        { "all fields are listed in row order", "create_my_task", { { "title", "x" }, { "priority", 1 } },
            "unexpected argument 'priority'; allowed fields: title, due, description" },
        { "a key of non-ASCII characters", "search_email", { { "query", "x" }, { "优先级", 1 } }, "unexpected argument '<invalid>'; allowed fields: query" },
        { "not an object", "search_email", Json::array({ "x" }), "arguments must be a JSON object" },
        { "a required argument absent", "search_email", Json::object(), "missing required argument 'query'" },
        { "the send tool is never a command", "request_send_message", { { "recipient_id", "ou_1" }, { "text", "hi" } },
            "request_send_message requires desktop approval" },
    };
    check(cases);
}

TEST(WorkspaceArguments, texts)
{
    Case const cases[] = {
        { "no arguments on an optional row", "list_my_tasks", Json::object(), tasks_words() },
        { "blanks on an optional row", "list_my_tasks", { { "query", " \t" } }, tasks_words() },
        { "null on an optional row", "list_my_tasks", { { "query", nullptr } }, tasks_words() },
        { "a number where text belongs", "list_my_tasks", { { "query", 5 } }, "invalid 'query': expected non-empty string" },
        { "null on a required row", "search_email", { { "query", nullptr } }, "invalid 'query': expected non-empty string" },
        { "blanks on a required row", "search_email", { { "query", "   " } }, "invalid 'query': cannot be empty" },
        { "51 characters", "search_email", { { "query", std::string(51, 'q') } }, "invalid 'query': exceeds max length of 50 characters" },
        { "50 Chinese characters", "search_email", { { "query", repeated("报", 50) } }, search_words(repeated("报", 50)) },
        { "spaces and quotes stay inside one word", "search_email", { { "query", " a \"b\" c " } }, search_words("a \"b\" c") },
        { "an @ after the start passes", "search_email", { { "query", " me@corp - ! [ " } }, search_words("me@corp - ! [") },
        { "tab and line feed pass", "list_my_tasks", { { "query", "a\tb\nc" } }, tasks_words("a\tb\nc") },
        { "U+0007 fails", "list_my_tasks", { { "query", "a\u0007b" } }, "invalid 'query': contains unsupported control characters" },
        { "U+0085 fails", "list_my_tasks", { { "query", "a\u0085b" } }, "invalid 'query': contains unsupported control characters" },
    };
    check(cases);
}

TEST(WorkspaceArguments, plain_text_rows)
{
    std::string const description_refusal = "invalid 'description': plain text cannot start with '@', equal '-', or contain '!['";
    Json const window { { "title", "t" }, { "start", "2026-11-30T15:00:00+08:00" }, { "end", "2026-11-30T16:00:00+08:00" } };
    auto event = [&](std::string description) {
        auto arguments = window;
        arguments["description"] = std::move(description);
        return arguments;
    };
    std::vector<Case> cases;
    for (std::string value : { "-", "@/etc/passwd", "see ![x](/home/me/a.png)" })
        cases.push_back({ "event notes: " + value, "create_personal_event", event(value), description_refusal });
    // The same values pass on every other row.
    for (std::string value : { "-", "@/etc/passwd", "see ![x](/home/me/a.png)" }) {
        cases.push_back({ "task notes: " + value, "create_my_task", { { "title", "t" }, { "description", value } },
            Words { "task", "+create", "--as", "user", "--format=json", "--summary=t", "--description=" + value } });
        cases.push_back({ "draft body: " + value, "draft_email_reply", { { "message_id", "m1" }, { "body", value } },
            Words { "mail", "+reply", "--as", "user", "--format=json", "--plain-text", "--message-id=m1", "--body=" + value } });
    }
    cases.push_back({ "event notes that are plain", "create_personal_event", event(" a - b ! [ "),
        Words { "calendar", "+create", "--as", "user", "--format=json", "--summary=t", "--start=2026-11-30T15:00:00+08:00",
            "--end=2026-11-30T16:00:00+08:00", "--description=a - b ! [" } });
    cases.push_back({ "a plain draft", "draft_email_reply", { { "message_id", "m1" }, { "body", "Thanks, -me" } },
        Words { "mail", "+reply", "--as", "user", "--format=json", "--plain-text", "--message-id=m1", "--body=Thanks, -me" } });
    check(cases);
}

TEST(WorkspaceArguments, integers)
{
    Json const window { { "start", "2026-11-30T09:00:00+08:00" }, { "end", "2026-11-30T18:00:00+08:00" } };
    auto with = [&](Json duration) {
        auto arguments = window;
        arguments["duration_minutes"] = std::move(duration);
        return arguments;
    };
    std::string const refusal = "invalid 'duration_minutes': expected integer between 1 and 1440";
    Case const cases[] = {
        { "1440", "find_calendar_free_time", with(1440),
            Words { "calendar", "+suggestion", "--as", "user", "--format=json", "--start=2026-11-30T09:00:00+08:00", "--end=2026-11-30T18:00:00+08:00",
                "--duration-minutes=1440" } },
        { "1441", "find_calendar_free_time", with(1441), refusal },
        { "0", "find_calendar_free_time", with(0), refusal },
        { "-5", "find_calendar_free_time", with(-5), refusal },
        { "30.5", "find_calendar_free_time", with(30.5), refusal },
        { "30.0", "find_calendar_free_time", with(Json::parse("30.0")), refusal },
        { "\"30\"", "find_calendar_free_time", with("30"), refusal },
        { "absent", "find_calendar_free_time", window, "missing required argument 'duration_minutes'" },
    };
    check(cases);
}

TEST(WorkspaceArguments, identifiers_and_task_guids)
{
    auto complete = [](std::string id) { return Words { "task", "+complete", "--as", "user", "--format=json", "--task-id=" + id }; };
    Case const cases[] = {
        { "a hyphenated guid", "complete_task", { { "task_id", "123e4567-e89b-12d3-a456-426614174000" } }, complete("123e4567-e89b-12d3-a456-426614174000") },
        { "32 hex digits", "complete_task", { { "task_id", "123E4567E89B12D3A456426614174000" } }, complete("123E4567E89B12D3A456426614174000") },
        { "braces fail the identifier rule", "complete_task", { { "task_id", "{123e4567}" } },
            "invalid 'task_id': expected identifier containing only ASCII letters, digits, '_', '-', '='" },
        { "36 characters that are no guid", "complete_task", { { "task_id", std::string(36, 'z') } }, "invalid 'task_id': expected task guid UUID" },
        { "37 characters", "complete_task", { { "task_id", std::string(37, 'a') } }, "invalid 'task_id': exceeds max length of 36 characters" },
        { "a message id with = and _", "read_email", { { "message_id", "AbC_1-2==" } },
            Words { "mail", "+message", "--as", "user", "--format=json", "--html=false", "--message-id=AbC_1-2==" } },
        { "a message id with a slash", "read_email", { { "message_id", "a/b" } },
            "invalid 'message_id': expected identifier containing only ASCII letters, digits, '_', '-', '='" },
    };
    check(cases);
}

TEST(WorkspaceArguments, time_windows_and_due_dates)
{
    auto events = [](std::string start, std::string end) { return Json { { "start", std::move(start) }, { "end", std::move(end) } }; };
    auto agenda = [](std::string start, std::string end) {
        return Words { "calendar", "+agenda", "--as", "user", "--format=json", "--start=" + start, "--end=" + end };
    };
    std::string const window_refusal = "invalid time range: 'end' must be after 'start' and within 31 days";
    std::string const due_refusal = "invalid 'due': expected YYYY-MM-DD or RFC3339 datetime (e.g. 2026-11-30 or 2026-11-30T18:00:00+08:00)";
    auto task = [](std::string due) { return Json { { "title", "t" }, { "due", std::move(due) } }; };
    auto task_words = [](std::string due) { return Words { "task", "+create", "--as", "user", "--format=json", "--summary=t", "--due=" + due }; };
    Case const cases[] = {
        { "equal start and end", "list_calendar_events", events("2026-11-30T15:00:00Z", "2026-11-30T15:00:00Z"), window_refusal },
        { "exactly 31 days", "list_calendar_events", events("2026-11-01T00:00:00Z", "2026-12-02T00:00:00Z"),
            agenda("2026-11-01T00:00:00+00:00", "2026-12-02T00:00:00+00:00") },
        { "one second more", "list_calendar_events", events("2026-11-01T00:00:00Z", "2026-12-02T00:00:01Z"), window_refusal },
        { "instants are compared, not texts", "list_calendar_events", events("2026-11-30T08:00:00Z", "2026-11-30T15:00:00+08:00"), window_refusal },
        { "mixed offsets one minute apart", "list_calendar_events", events("2026-11-30T15:00:00+08:00", "2026-11-30T07:01:00Z"),
            agenda("2026-11-30T15:00:00+08:00", "2026-11-30T07:01:00+00:00") },
        { "a space and Z", "list_calendar_events", events("2026-11-30 15:00:00Z", "2026-11-30 16:00:00Z"),
            agenda("2026-11-30T15:00:00+00:00", "2026-11-30T16:00:00+00:00") },
        { "not a date-time", "list_calendar_events", events("soon", "2026-11-30T16:00:00Z"),
            "invalid 'start': expected RFC3339 datetime (e.g. 2026-11-30T15:00:00+08:00)" },
        { "a year past the clock's range", "list_calendar_events", events("2026-11-30T15:00:00Z", "9999-12-31T23:59:59Z"),
            "invalid 'end': expected RFC3339 datetime (e.g. 2026-11-30T15:00:00+08:00)" },
        { "a year before the clock's range", "list_calendar_events", events("1600-01-01 00:00:00", "2026-11-30T16:00:00Z"),
            "invalid 'start': expected RFC3339 datetime (e.g. 2026-11-30T15:00:00+08:00)" },
        { "a due date-time past the clock's range", "create_my_task", task("9999-12-31T23:59:59Z"), due_refusal },
        { "a due date past the clock's range is a date", "create_my_task", task("9999-12-31"), task_words("9999-12-31") },
        { "date: and a date", "create_my_task", task("date: 2026-11-30"), task_words("2026-11-30") },
        { "date: and a date-time", "create_my_task", task("date:2026-11-30T18:00:00+08:00"), due_refusal },
        { "a short date", "create_my_task", task("2026-1-5"), task_words("2026-01-05") },
        { "a date-time", "create_my_task", task("2026-11-30T18:00:00.120+08:00"), task_words("2026-11-30T18:00:00.120+08:00") },
        { "a date that does not exist", "create_my_task", task("2026-02-30"), due_refusal },
        { "DATE: is not the prefix", "create_my_task", task("DATE:2026-11-30"), due_refusal },
    };
    check(cases);
}

TEST(WorkspaceArguments, recipients)
{
    struct RecipientCase {
        std::string id;
        std::optional<std::string_view> flag;
    };
    RecipientCase const cases[] = {
        { "ou_abc123", "user-id" }, { "oc_1", "chat-id" }, { "ou_", std::nullopt }, { "ou_a-b", std::nullopt },
        { "OU_abc", std::nullopt }, { "ou", std::nullopt }, { "on_abc", std::nullopt }, { "ou_a_b", std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.id);
        EXPECT_EQ(recipient_flag(test.id), test.flag);
        auto input = message_input_detailed(Json { { "recipient_id", test.id }, { "text", " hello " } });
        if (test.flag) {
            ASSERT_TRUE(input.has_value());
            EXPECT_EQ(input->recipient_id, test.id);
            EXPECT_EQ(input->text, "hello");
            EXPECT_EQ(input->recipient_flag, *test.flag);
        } else {
            EXPECT_THAT(input, feishu::testing::RefusedWith("invalid 'recipient_id': expected open_id (ou_...) or chat_id (oc_...)"));
        }
    }
    EXPECT_THAT(message_input_detailed(Json { { "text", "x" } }), feishu::testing::RefusedWith("missing required argument 'recipient_id'"));
    EXPECT_THAT(message_input_detailed(Json { { "recipient_id", "ou_1" } }), feishu::testing::RefusedWith("missing required argument 'text'"));
    EXPECT_THAT(message_input_detailed(nullptr), feishu::testing::RefusedWith("arguments must be a JSON object"));
    auto const at_sign = message_input_detailed(Json { { "recipient_id", "ou_1" }, { "text", "@here -" } });
    ASSERT_TRUE(at_sign.has_value());
    EXPECT_EQ(at_sign->text, "@here -");
}

TEST(WorkspaceTools, definitions_follow_the_table)
{
    auto none = tool_definitions({});
    EXPECT_TRUE(none.empty());
    std::vector<Capability> const calendar_then_mail { Capability::Calendar, Capability::Mail };
    auto definitions = tool_definitions(calendar_then_mail);
    std::vector<std::string> names;
    for (auto const& definition : definitions)
        names.push_back(definition["name"]);
    EXPECT_THAT(names, ElementsAre("search_email", "read_email", "draft_email_reply", "list_calendar_events", "find_calendar_free_time", "create_personal_event"));
    EXPECT_EQ(shared::json::dump_compact(definitions[4]),
        R"({"annotations":{"readOnlyHint":true},"description":"Suggest free time on the user's Feishu calendar within an RFC3339 window with timezone.","inputSchema":{"additionalProperties":false,"properties":{"duration_minutes":{"description":"Required meeting duration in minutes, between 1 and 1440 (e.g. 30 or 60).","maximum":1440,"minimum":1,"type":"integer"},"end":{"description":"End time in RFC3339 with timezone, after start and within 31 days (e.g. '2026-11-30T16:00:00+08:00').","maxLength":40,"minLength":1,"type":"string"},"start":{"description":"Start time in RFC3339 with timezone (e.g. '2026-11-30T15:00:00+08:00').","maxLength":40,"minLength":1,"type":"string"}},"required":["start","end","duration_minutes"],"type":"object"},"name":"find_calendar_free_time"})");
    std::vector<Capability> const tasks { Capability::Tasks };
    auto list = tool_definitions(tasks)[0];
    EXPECT_EQ(list["inputSchema"]["required"], Json::array());
    EXPECT_EQ(list["annotations"]["readOnlyHint"], true);
    std::vector<Capability> const messages { Capability::Messages };
    EXPECT_EQ(tool_definitions(messages).back()["name"], "request_send_message");
}

TEST(WorkspaceAnswers, shaping)
{
    auto ok = [](Json data) { return Json { { "ok", true }, { "data", std::move(data) } }; };
    Json many = Json::array();
    for (int index = 0; index < 25; ++index)
        many.push_back(Json { { "guid", std::to_string(index) }, { "summary", "s" }, { "secret", "x" } });
    Json first_ten = Json::array();
    for (int index = 0; index < 10; ++index)
        first_ten.push_back(Json { { "guid", std::to_string(index) }, { "summary", "s" } });

    struct ShapeCase {
        std::string name;
        Operation operation;
        Json output;
        std::variant<Json, std::string> expected; // the answer, or the error code
    };
    ShapeCase const cases[] = {
        { "25 tasks give the first 10", Operation::ListMyTasks, ok({ { "items", many }, { "has_more", true } }),
            Json { { "tasks", first_ten }, { "has_more", true } } },
        { "search_email without ok but with messages", Operation::SearchEmail,
            { { "messages", { { { "message_id", "m" }, { "subject", "s" }, { "body", "b" } }, 7 } } },
            Json { { "messages", { { { "message_id", "m" }, { "subject", "s" } }, Json::object() } }, { "has_more", nullptr } } },
        { "search_email without ok or messages", Operation::SearchEmail, { { "data", { { "messages", Json::array() } } } }, std::string("feishu_cli_failed") },
        { "search_email from data", Operation::SearchEmail, ok({ { "messages", Json::array() }, { "has_more", false } }),
            Json { { "messages", Json::array() }, { "has_more", false } } },
        { "ok as a string", Operation::ListMyTasks, { { "ok", "true" }, { "data", { { "items", many } } } }, std::string("feishu_cli_failed") },
        { "read_email with none of its keys", Operation::ReadEmail, ok({ { "message", { { "html", "<b>" } } } }), std::string("feishu_cli_failed") },
        { "read_email from the message, long strings cut", Operation::ReadEmail,
            ok({ { "message", { { "subject", repeated("題", 2600) }, { "to", { repeated("x", 3000) } } } }, { "body", "outer" } }),
            Json { { "subject", repeated("題", 2500) }, { "to", { repeated("x", 3000) } } } },
        { "items given as a string", Operation::ListCalendarEvents, ok({ { "items", "none" } }), Json { { "events", Json::array() } } },
        { "events as the data itself", Operation::ListCalendarEvents, ok({ { { "event_id", "e" }, { "x", 1 } } }),
            Json { { "events", { { { "event_id", "e" } } } } } },
        { "a task from data.task or data", Operation::CreateMyTask, ok({ { "task", { { "guid", "g" } } }, { "url", "u" } }),
            Json { { "guid", "g" }, { "url", "u" } } },
        { "an event with no keys", Operation::CreatePersonalEvent, ok({ { "other", 1 } }), std::string("feishu_cli_failed") },
        { "contacts", Operation::FindMessageContact, ok({ { "users", { { { "open_id", "ou_1" }, { "name", "张三" }, { "email", "e" } } } } }),
            Json { { "contacts", { { { "open_id", "ou_1" }, { "name", "张三" } } } } } },
        { "the send tool has no answer", Operation::RequestSendMessage, ok({ { "x", 1 } }), std::string("feishu_invalid_arguments") },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto answer = result(test.operation, test.output);
        if (auto const* expected = std::get_if<Json>(&test.expected)) {
            EXPECT_THAT(answer, Holds(*expected));
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), FeishuError::bare(std::get<std::string>(test.expected)));
        }
    }
}

TEST(WorkspaceAnswers, the_answer_may_hold_24576_bytes)
{
    // A nested value is copied whole, uncut, so its size sets the answer's.
    auto answer_with = [](std::size_t text_size) {
        return result(Operation::DraftEmailReply, Json { { "ok", true }, { "data", { { "draft_id", { { "t", std::string(text_size, 'a') } } } } } });
    };
    auto const overhead = shared::json::dump_compact(*answer_with(0)).size();
    auto at_limit = answer_with(24'576 - overhead);
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(shared::json::dump_compact(*at_limit).size(), 24'576u);
    auto over = answer_with(24'577 - overhead);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), FeishuError::bare("feishu_output_too_large"));
}

}
}
