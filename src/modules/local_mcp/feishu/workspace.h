#pragma once
// The twelve Feishu workspace tools (mail, tasks, calendar, messages): one static row per tool with its
// description, arguments and limits, the tool definitions the hub publishes, the validation of a call's
// arguments, the `lark-cli` command line of a call, the timed run and the shaping of the client's answer.
// "request_send_message" never runs a command here: its arguments are checked and handed to the approval.

#include "modules/local_mcp/feishu/capability.h"
#include "modules/local_mcp/feishu/error.h"
#include "modules/local_mcp/feishu/runner.h"
#include "shared/async.h"
#include "shared/json.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::modules::local_mcp::feishu::workspace {

using shared::json::Json;

enum class Operation {
    SearchEmail,
    ReadEmail,
    DraftEmailReply,
    ListMyTasks,
    CreateMyTask,
    CompleteTask,
    ListCalendarEvents,
    FindCalendarFreeTime,
    CreatePersonalEvent,
    FindMessageContact,
    FindMessageGroup,
    RequestSendMessage,
};

// How an argument value is checked and what is passed on: Text (trimmed), PlainText (Text that does not start
// with "@", is not "-" and holds no "!["), Identifier (ASCII letters, digits, "_", "-", "="), DateTime (RFC 3339
// out), DueDate (YYYY-MM-DD or RFC 3339 out), Integer (a whole JSON number from 1 to the limit). The client reads
// "@path" and "-" as file input only for flags that ask for it, and none of ours does.
enum class FieldKind { Text, PlainText, Identifier, DateTime, DueDate, Integer };

struct FieldSchema {
    std::string_view name; // the key in the call's arguments
    std::string_view flag; // the client's flag; empty for the arguments of request_send_message
    std::string_view description;
    std::size_t limit; // characters, or the largest integer
    FieldKind kind;
    bool required;
};

struct ToolSchema {
    std::string_view name;
    std::string_view description;
    std::span<FieldSchema const> fields;
    Operation operation;
    Capability capability;
    bool read_only;
    std::string_view service;
    std::string_view shortcut;
    std::span<std::string_view const> fixed_flags;
    // The flag of a last word holding the signed-in user's open id (create_my_task, find_calendar_free_time).
    std::string_view open_id_flag;
};

// The rows in table order.
std::span<ToolSchema const> tool_table();
ToolSchema const& schema(Operation);
std::span<FieldSchema const> fields(Operation);
// The operation whose tool name is exactly `name`; nothing for any other name (a document tool, say).
std::optional<Operation> named(std::string_view name);

// The definitions of the tools whose capability is listed, in table order.
std::vector<Json> tool_definitions(std::span<Capability const> capabilities);
Json property_schema(FieldSchema const&);

// [service, shortcut, "--as", "user", "--format=json"].
std::vector<std::string> cli_args(std::string_view service, std::string_view shortcut);

// The (flag, value passed on) pairs of the arguments present, in row order, or the refusal.
ErrorOr<std::vector<std::pair<std::string, std::string>>, Refusal> validate_arguments(Operation, Json const& arguments);
// The whole `lark-cli` argument vector of a call (without the program), or the refusal.
ErrorOr<std::vector<std::string>, Refusal> build_arguments(Operation, Json const& arguments);

struct MessageInput {
    std::string recipient_id;
    std::string text;
    std::string_view recipient_flag; // "user-id" or "chat-id"
};
// The checked arguments of request_send_message, or the refusal.
ErrorOr<MessageInput, Refusal> message_input_detailed(Json const& arguments);
// "user-id" for an open id (ou_...), "chat-id" for a chat id (oc_...), nothing otherwise.
std::optional<std::string_view> recipient_flag(std::string_view recipient_id);

// The agent's answer shaped from the client's output; errors carry no detail.
FeishuResult<Json> result(Operation, Json const& output);

}

namespace kestrin::modules::local_mcp::feishu {

// Runs a workspace command built by build_arguments: the local sign-in check first where the tool needs the
// user's open id (appended as the last word), then the command under the command limit, then the shaping.
shared::async::Task<FeishuResult<Json>> run_workspace_tool(workspace::Operation, std::vector<std::string> arguments, FeishuTimings timings = {});

}
