#include "modules/local_mcp/feishu/workspace.h"

#include "modules/local_mcp/feishu/arguments.h"
#include "modules/local_mcp/feishu/datetime.h"
#include "shared/ids.h"
#include "shared/text.h"

#include <array>
#include <fmt/format.h>

namespace kestrin::modules::local_mcp::feishu::workspace {

namespace {

using enum FieldKind;
using shared::json::find_member;
using shared::json::member_or_null;

constexpr std::string_view kStartDescription = "Start time in RFC3339 with timezone (e.g. '2026-11-30T15:00:00+08:00').";
constexpr std::string_view kEndDescription = "End time in RFC3339 with timezone, after start and within 31 days (e.g. '2026-11-30T16:00:00+08:00').";
constexpr std::string_view kTitleDescription = "Short title/summary (required).";
constexpr std::string_view kMessageIdDescription = "Exact message_id returned by search_email.";

constexpr std::array kSearchEmailFields { FieldSchema { "query", "query", "Search keyword (e.g. '报销' or '项目同步').", 50, Text, true } };
constexpr std::array kReadEmailFields { FieldSchema { "message_id", "message-id", kMessageIdDescription, 256, Identifier, true } };
constexpr std::array kDraftEmailReplyFields {
    FieldSchema { "message_id", "message-id", kMessageIdDescription, 256, Identifier, true },
    FieldSchema { "body", "body", "Plain-text reply content to save as a draft.", 3000, Text, true },
};
constexpr std::array kListMyTasksFields { FieldSchema { "query", "query", "Optional title keyword to filter tasks. Omit when listing all tasks.", 100, Text, false } };
constexpr std::array kCreateMyTaskFields {
    FieldSchema { "title", "summary", kTitleDescription, 200, Text, true },
    FieldSchema { "due", "due", "Optional due date as YYYY-MM-DD (e.g. '2026-11-30') or RFC3339 with timezone (e.g. '2026-11-30T18:00:00+08:00'). Omit if no due date.", 40, DueDate, false },
    FieldSchema { "description", "description", "Optional plain-text task description or notes (max 1000 chars). Omit if not needed.", 1000, Text, false },
};
constexpr std::array kCompleteTaskFields { FieldSchema { "task_id", "task-id", "Exact task guid UUID returned by list_my_tasks.", 36, Identifier, true } };
constexpr std::array kListCalendarEventsFields {
    FieldSchema { "start", "start", kStartDescription, 40, DateTime, true },
    FieldSchema { "end", "end", kEndDescription, 40, DateTime, true },
};
constexpr std::array kFindCalendarFreeTimeFields {
    FieldSchema { "start", "start", kStartDescription, 40, DateTime, true },
    FieldSchema { "end", "end", kEndDescription, 40, DateTime, true },
    FieldSchema { "duration_minutes", "duration-minutes", "Required meeting duration in minutes, between 1 and 1440 (e.g. 30 or 60).", 1440, Integer, true },
};
constexpr std::array kCreatePersonalEventFields {
    FieldSchema { "title", "summary", kTitleDescription, 200, Text, true },
    FieldSchema { "start", "start", kStartDescription, 40, DateTime, true },
    FieldSchema { "end", "end", kEndDescription, 40, DateTime, true },
    FieldSchema { "description", "description", "Optional plain-text event notes or agenda (max 1000 chars). Omit if not needed.", 1000, PlainText, false },
};
constexpr std::array kFindMessageContactFields { FieldSchema { "query", "query", "Colleague name keyword to search (e.g. '张三').", 50, Text, true } };
constexpr std::array kFindMessageGroupFields { FieldSchema { "query", "query", "Feishu group chat name keyword to search.", 50, Text, true } };
constexpr std::array kRequestSendMessageFields {
    FieldSchema { "recipient_id", "", "Exact open_id (ou_...) or chat_id (oc_...) returned by find_message_contact or find_message_group.", 100, Identifier, true },
    FieldSchema { "text", "", "Plain-text message body to queue for desktop confirmation.", 2000, Text, true },
};

constexpr std::array<std::string_view, 1> kMaxEight { "--max=8" };
constexpr std::array<std::string_view, 1> kNoHtml { "--html=false" };
constexpr std::array<std::string_view, 1> kPlainText { "--plain-text" };
constexpr std::array<std::string_view, 1> kIncomplete { "--complete=false" };
constexpr std::array<std::string_view, 2> kContactFlags { "--page-size=8", "--exclude-external-users" };
constexpr std::array<std::string_view, 2> kGroupFlags { "--page-size=8", "--disable-search-by-user" };
constexpr std::span<std::string_view const> kNone;

constexpr std::array kTable {
    ToolSchema { "search_email", "Search the signed-in user's Feishu Mail (飞书邮件) by keyword.", kSearchEmailFields, Operation::SearchEmail,
        Capability::Mail, true, "mail", "+triage", kMaxEight, "" },
    ToolSchema { "read_email", "Read one Feishu email as plain text using a search result message_id.", kReadEmailFields, Operation::ReadEmail,
        Capability::Mail, true, "mail", "+message", kNoHtml, "" },
    ToolSchema { "draft_email_reply", "Save a plain-text Feishu email reply as a draft. The user can review it in their mailbox.", kDraftEmailReplyFields,
        Operation::DraftEmailReply, Capability::Mail, false, "mail", "+reply", kPlainText, "" },
    ToolSchema { "list_my_tasks", "List incomplete Feishu tasks assigned to the signed-in user. Optionally filter by title.", kListMyTasksFields,
        Operation::ListMyTasks, Capability::Tasks, true, "task", "+get-my-tasks", kIncomplete, "" },
    ToolSchema { "create_my_task", "Create a Feishu task assigned to the signed-in user. Optional due date in YYYY-MM-DD or RFC3339, and optional description.",
        kCreateMyTaskFields, Operation::CreateMyTask, Capability::Tasks, false, "task", "+create", kNone, "assignee" },
    ToolSchema { "complete_task", "Complete a Feishu task using the exact guid from list_my_tasks. Clarify ambiguous titles before calling.", kCompleteTaskFields,
        Operation::CompleteTask, Capability::Tasks, false, "task", "+complete", kNone, "" },
    ToolSchema { "list_calendar_events", "List the user's Feishu calendar events for an explicit RFC3339 time window with timezone.", kListCalendarEventsFields,
        Operation::ListCalendarEvents, Capability::Calendar, true, "calendar", "+agenda", kNone, "" },
    ToolSchema { "find_calendar_free_time", "Suggest free time on the user's Feishu calendar within an RFC3339 window with timezone.", kFindCalendarFreeTimeFields,
        Operation::FindCalendarFreeTime, Capability::Calendar, true, "calendar", "+suggestion", kNone, "attendee-ids" },
    ToolSchema { "create_personal_event", "Create a Feishu calendar event on the user's primary calendar, without invitees. Use RFC3339 times with timezone.",
        kCreatePersonalEventFields, Operation::CreatePersonalEvent, Capability::Calendar, false, "calendar", "+create", kNone, "" },
    ToolSchema { "find_message_contact", "Find a Feishu colleague by name for a message. Clarify with the user if multiple people match.", kFindMessageContactFields,
        Operation::FindMessageContact, Capability::Messages, true, "contact", "+search-user", kContactFlags, "" },
    ToolSchema { "find_message_group", "Find a Feishu group by name for a message. Clarify with the user if multiple groups match.", kFindMessageGroupFields,
        Operation::FindMessageGroup, Capability::Messages, true, "im", "+chat-search", kGroupFlags, "" },
    ToolSchema { "request_send_message",
        "Prepare a Feishu text message for desktop confirmation. Use the exact open_id or chat_id from a lookup. Tell the user to review it in Lumivox Desktop AI Tools; pending approval does not mean it was sent.",
        kRequestSendMessageFields, Operation::RequestSendMessage, Capability::Messages, false, "", "", kNone, "" },
};

constexpr std::int64_t kLongestWindowSeconds = 31LL * 24 * 3600;
constexpr std::size_t kListLimit = 10;
constexpr std::size_t kStringLimit = 2500;
constexpr std::size_t kAnswerLimit = 24'576;

bool has_control_character(std::string_view text)
{
    for (char32_t c : shared::text::to_scalars(text)) {
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F))
            return true;
    }
    return false;
}

bool is_identifier(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '=';
    });
}

std::optional<std::string> due_value(std::string_view text)
{
    if (text.size() >= 5 && text.starts_with("date:")) {
        auto date = parse_date(shared::text::trim(text.substr(5)));
        if (!date)
            return std::nullopt;
        return format_date(*date);
    }
    if (auto date = parse_date(text))
        return format_date(*date);
    if (auto instant = parse_datetime(text))
        return format_rfc3339(*instant);
    return std::nullopt;
}

// A copied value: a top-level string stops at 2500 characters, everything else is copied whole.
Json copied(Json const& value)
{
    if (!value.is_string())
        return value;
    return std::string(shared::text::scalar_prefix(value.get_ref<std::string const&>(), kStringLimit));
}

Json pick(Json const& source, Json const& fallback, std::initializer_list<std::string_view> keys)
{
    Json picked = Json::object();
    for (auto key : keys) {
        auto const* found = find_member(source, key);
        if (!found)
            found = find_member(fallback, key);
        if (found)
            picked[std::string(key)] = copied(*found);
    }
    return picked;
}

Json list_of(Json const& items, std::initializer_list<std::string_view> keys)
{
    Json list = Json::array();
    if (!items.is_array())
        return list;
    for (std::size_t index = 0; index < items.size() && index < kListLimit; ++index)
        list.push_back(pick(items[index], nullptr, keys));
    return list;
}

Json nested_or_self(Json const& data, std::string_view key)
{
    auto const* nested = find_member(data, key);
    return nested ? *nested : data;
}

}

std::span<ToolSchema const> tool_table()
{
    return kTable;
}

ToolSchema const& schema(Operation operation)
{
    return kTable[static_cast<std::size_t>(operation)];
}

std::span<FieldSchema const> fields(Operation operation)
{
    return schema(operation).fields;
}

std::optional<Operation> named(std::string_view name)
{
    for (auto const& row : kTable) {
        if (row.name == name)
            return row.operation;
    }
    return std::nullopt;
}

Json property_schema(FieldSchema const& field)
{
    if (field.kind == Integer)
        return Json { { "type", "integer" }, { "minimum", 1 }, { "maximum", field.limit }, { "description", field.description } };
    return Json { { "type", "string" }, { "minLength", 1 }, { "maxLength", field.limit }, { "description", field.description } };
}

std::vector<Json> tool_definitions(std::span<Capability const> capabilities)
{
    std::vector<Json> definitions;
    for (auto const& row : kTable) {
        if (std::ranges::find(capabilities, row.capability) == capabilities.end())
            continue;
        Json properties = Json::object();
        Json required = Json::array();
        for (auto const& field : row.fields) {
            properties[std::string(field.name)] = property_schema(field);
            if (field.required)
                required.push_back(field.name);
        }
        definitions.push_back(Json {
            { "name", row.name },
            { "description", row.description },
            { "inputSchema", Json { { "type", "object" }, { "properties", std::move(properties) }, { "required", std::move(required) }, { "additionalProperties", false } } },
            { "annotations", Json { { "readOnlyHint", row.read_only } } },
        });
    }
    return definitions;
}

std::vector<std::string> cli_args(std::string_view service, std::string_view shortcut)
{
    return { std::string(service), std::string(shortcut), "--as", "user", "--format=json" };
}

ErrorOr<std::vector<std::pair<std::string, std::string>>, Refusal> validate_arguments(Operation operation, Json const& arguments)
{
    if (!arguments.is_object())
        return Refusal { "arguments must be a JSON object" };
    auto const rows = fields(operation);
    for (auto const& [key, value] : arguments.items()) {
        if (is_ignored_argument_key(key) || std::ranges::find(rows, std::string_view(key), &FieldSchema::name) != rows.end())
            continue;
        std::vector<std::string_view> names;
        for (auto const& row : rows)
            names.push_back(row.name);
        return Refusal { fmt::format("unexpected argument '{}'; allowed fields: {}", shown_key(key), fmt::join(names, ", ")) };
    }

    std::vector<std::pair<std::string, std::string>> pairs;
    std::optional<Instant> start;
    std::optional<Instant> end;
    std::optional<std::string> task_id;
    for (auto const& row : rows) {
        auto found = arguments.find(row.name);
        if (found == arguments.end()) {
            if (row.required)
                return Refusal { fmt::format("missing required argument '{}'", row.name) };
            continue;
        }
        auto const& value = *found;
        if (!row.required && (value.is_null() || (value.is_string() && shared::text::trim(value.get_ref<std::string const&>()).empty())))
            continue;
        if (row.kind == Integer) {
            // A fraction, or a whole number written with a decimal point (30.0), is a float and fails.
            bool const whole = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
            if (!whole || value.get<std::uint64_t>() < 1 || value.get<std::uint64_t>() > row.limit)
                return Refusal { fmt::format("invalid '{}': expected integer between 1 and {}", row.name, row.limit) };
            pairs.emplace_back(row.flag, std::to_string(value.get<std::uint64_t>()));
            continue;
        }
        if (!value.is_string())
            return Refusal { fmt::format("invalid '{}': expected non-empty string", row.name) };
        auto const text = shared::text::trim(value.get_ref<std::string const&>());
        if (text.empty())
            return Refusal { fmt::format("invalid '{}': cannot be empty", row.name) };
        if (shared::text::scalar_count(text) > row.limit)
            return Refusal { fmt::format("invalid '{}': exceeds max length of {} characters", row.name, row.limit) };
        if (has_control_character(text))
            return Refusal { fmt::format("invalid '{}': contains unsupported control characters", row.name) };
        std::string passed(text);
        switch (row.kind) {
        case Text:
            break;
        case PlainText:
            if (auto refusal = plain_text_refusal(row.name, text))
                return std::move(*refusal);
            break;
        case Identifier:
            if (!is_identifier(text))
                return Refusal { fmt::format("invalid '{}': expected identifier containing only ASCII letters, digits, '_', '-', '='", row.name) };
            if (row.name == "task_id")
                task_id = passed;
            break;
        case DateTime: {
            auto parsed = parse_datetime(text);
            if (!parsed)
                return Refusal { fmt::format("invalid '{}': expected RFC3339 datetime (e.g. 2026-11-30T15:00:00+08:00)", row.name) };
            passed = format_rfc3339(*parsed);
            if (row.name == "start")
                start = parsed->instant;
            else if (row.name == "end")
                end = parsed->instant;
            break;
        }
        case DueDate: {
            auto due = due_value(text);
            if (!due)
                return Refusal { "invalid 'due': expected YYYY-MM-DD or RFC3339 datetime (e.g. 2026-11-30 or 2026-11-30T18:00:00+08:00)" };
            passed = std::move(*due);
            break;
        }
        case Integer:
            break;
        }
        pairs.emplace_back(row.flag, std::move(passed));
    }

    if (start && end && (*end <= *start || *end - *start > std::chrono::seconds(kLongestWindowSeconds)))
        return Refusal { "invalid time range: 'end' must be after 'start' and within 31 days" };
    if (operation == Operation::CompleteTask) {
        if (!task_id)
            return Refusal { "missing required argument 'task_id'" };
        if (!shared::ids::parse_uuid(*task_id))
            return Refusal { "invalid 'task_id': expected task guid UUID" };
    }
    return pairs;
}

ErrorOr<std::vector<std::string>, Refusal> build_arguments(Operation operation, Json const& arguments)
{
    if (operation == Operation::RequestSendMessage)
        return Refusal { "request_send_message requires desktop approval" };
    auto pairs = TRY(validate_arguments(operation, arguments));
    auto const& row = schema(operation);
    auto words = cli_args(row.service, row.shortcut);
    for (auto flag : row.fixed_flags)
        words.emplace_back(flag);
    for (auto const& [flag, value] : pairs)
        words.push_back(flag_word(flag, value));
    return words;
}

std::optional<std::string_view> recipient_flag(std::string_view recipient_id)
{
    auto separator = recipient_id.find('_');
    if (separator == std::string_view::npos)
        return std::nullopt;
    auto const kind = recipient_id.substr(0, separator);
    auto const rest = recipient_id.substr(separator + 1);
    bool const alphanumeric = !rest.empty() && std::ranges::all_of(rest, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
    if (!alphanumeric)
        return std::nullopt;
    if (kind == "ou")
        return "user-id";
    if (kind == "oc")
        return "chat-id";
    return std::nullopt;
}

ErrorOr<MessageInput, Refusal> message_input_detailed(Json const& arguments)
{
    auto pairs = TRY(validate_arguments(Operation::RequestSendMessage, arguments));
    // Both rows are required, so a passing check yields them in row order.
    MessageInput input { std::move(pairs.at(0).second), std::move(pairs.at(1).second), {} };
    auto flag = recipient_flag(input.recipient_id);
    if (!flag)
        return Refusal { "invalid 'recipient_id': expected open_id (ou_...) or chat_id (oc_...)" };
    input.recipient_flag = *flag;
    return input;
}

FeishuResult<Json> result(Operation operation, Json const& output)
{
    auto const fail = [] { return FeishuError::bare(codes::kCliFailed); };
    Json answer;
    bool const messages_at_top = operation == Operation::SearchEmail && member_or_null(output, "messages").is_array();
    if (!messages_at_top && member_or_null(output, "ok") != Json(true))
        return fail();
    auto const& data = member_or_null(output, "data");
    switch (operation) {
    case Operation::SearchEmail: {
        auto const& source = messages_at_top ? output : data;
        answer = Json {
            { "messages", list_of(member_or_null(source, "messages"), { "message_id", "subject", "from", "date", "is_unread" }) },
            { "has_more", copied(member_or_null(source, "has_more")) },
        };
        break;
    }
    case Operation::ReadEmail:
        answer = pick(nested_or_self(data, "message"), nullptr,
            { "message_id", "subject", "from", "head_from", "to", "date", "date_formatted", "body", "body_text", "text", "plain_text", "body_plain", "body_plain_text" });
        break;
    case Operation::DraftEmailReply:
        answer = pick(data, nullptr, { "draft_id", "subject", "to", "status" });
        break;
    case Operation::ListMyTasks:
        answer = Json {
            { "tasks", list_of(member_or_null(data, "items"), { "guid", "summary", "url", "completed", "due_at" }) },
            { "has_more", copied(member_or_null(data, "has_more")) },
        };
        break;
    case Operation::CreateMyTask:
    case Operation::CompleteTask:
        answer = pick(nested_or_self(data, "task"), data, { "guid", "summary", "url", "completed_at", "due", "due_at", "status", "already_completed" });
        break;
    case Operation::ListCalendarEvents: {
        Json const& events = data.is_array() ? data : member_or_null(data, "events").is_array() ? member_or_null(data, "events") : member_or_null(data, "items");
        answer = Json { { "events", list_of(events, { "event_id", "summary", "start_time", "end_time", "start", "end", "app_link" }) } };
        break;
    }
    case Operation::FindCalendarFreeTime:
        answer = Json { { "suggestions", list_of(member_or_null(data, "suggestions"), { "event_start_time", "event_end_time", "recommend_reason" }) } };
        break;
    case Operation::CreatePersonalEvent:
        answer = pick(nested_or_self(data, "event"), data, { "event_id", "summary", "start_time", "end_time", "start", "end", "app_link", "url", "calendar_id" });
        break;
    case Operation::FindMessageContact:
        answer = Json { { "contacts", list_of(member_or_null(data, "users"), { "open_id", "name", "localized_name", "department_name" }) } };
        break;
    case Operation::FindMessageGroup:
        answer = Json { { "groups", list_of(member_or_null(data, "chats"), { "chat_id", "name", "external", "description" }) } };
        break;
    case Operation::RequestSendMessage:
        return FeishuError::bare(codes::kInvalidArguments);
    }
    if (answer.empty())
        return fail();
    if (shared::json::dump_compact(answer).size() > kAnswerLimit)
        return FeishuError::bare(codes::kOutputTooLarge);
    return answer;
}

}

namespace kestrin::modules::local_mcp::feishu {

shared::async::Task<FeishuResult<Json>> run_workspace_tool(workspace::Operation operation, std::vector<std::string> arguments, FeishuTimings timings)
{
    auto const& row = workspace::schema(operation);
    if (!row.open_id_flag.empty()) {
        auto user = co_await local_user_status(timings);
        if (!user)
            co_return user.error();
        auto const& open_id = shared::json::member_or_null(*user, "openId");
        if (!open_id.is_string())
            co_return FeishuError::with_detail(codes::kAuthRequired, "Feishu user openId is unavailable");
        arguments.push_back(fmt::format("--{}={}", row.open_id_flag, open_id.get_ref<std::string const&>()));
    }
    auto output = co_await run_cli(std::move(arguments), timings.command);
    if (!output)
        co_return output.error();
    co_return workspace::result(operation, *output);
}

}
