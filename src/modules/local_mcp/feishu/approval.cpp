#include "modules/local_mcp/feishu/approval.h"

#include "modules/local_mcp/feishu/arguments.h"
#include "modules/local_mcp/feishu/workspace.h"
#include "shared/ids.h"
#include "shared/text.h"

#include <fmt/format.h>

namespace kestrin::modules::local_mcp::feishu {

namespace {

using shared::json::member_or_null;

constexpr auto kLifetime = std::chrono::seconds(180);

}

bool PendingMessage::matches(PendingMessage const& other) const
{
    return connection_id == other.connection_id && sender_open_id == other.sender_open_id && recipient_id == other.recipient_id && text == other.text;
}

bool PendingMessage::is_live(std::chrono::steady_clock::time_point now) const
{
    return std::chrono::duration_cast<std::chrono::seconds>(now - created) < kLifetime;
}

shared::json::OrderedJson PendingMessage::page_form() const
{
    shared::json::OrderedJson form = shared::json::OrderedJson::object();
    form["id"] = id;
    form["sender"] = sender;
    form["recipientId"] = recipient_id;
    form["recipient"] = recipient;
    form["text"] = text;
    return form;
}

Json PendingMessage::pending_result() const
{
    return Json {
        { "status", "pending_desktop_confirmation" },
        { "recipient", recipient },
        { "message", "Open Lumivox Desktop > AI Tools to review and send this message." },
    };
}

FeishuResult<std::vector<std::string>> PendingMessage::send_args() const
{
    auto flag = workspace::recipient_flag(recipient_id);
    if (!flag)
        return FeishuError::bare(codes::kRecipientUnavailable);
    auto words = workspace::cli_args("im", "+messages-send");
    words.push_back(flag_word(*flag, recipient_id));
    words.push_back(flag_word("text", text));
    words.push_back(flag_word("idempotency-key", shared::ids::parse_uuid(id).value_or(id)));
    return words;
}

shared::async::Task<FeishuResult<PendingMessage>> prepare_pending_message(std::string recipient_id, std::string text, std::string connection_id,
    std::function<std::chrono::steady_clock::time_point()> now, FeishuTimings timings)
{
    auto user = co_await local_user_status(timings);
    if (!user)
        co_return user.error();
    auto const& open_id = member_or_null(*user, "openId");
    if (!open_id.is_string())
        co_return FeishuError::bare(codes::kAuthRequired);
    auto const& user_name = member_or_null(*user, "userName");

    bool const person = recipient_id.starts_with("ou_");
    std::vector<std::string> words;
    if (person) {
        words = workspace::cli_args("contact", "+get-user");
        words.push_back(fmt::format("--user-id={}", recipient_id));
    } else {
        words = { "im", "chats", "get", "--as", "user", "--format=json", fmt::format("--chat-id={}", recipient_id) };
    }
    auto found = co_await run_cli(std::move(words), timings.command);
    if (!found)
        co_return found.error();
    auto const unavailable = FeishuError::bare(codes::kRecipientUnavailable);
    if (member_or_null(*found, "ok") != Json(true))
        co_return unavailable;
    auto const& data = member_or_null(*found, "data");
    auto const& record = person ? member_or_null(data, "user") : data;
    auto const& name = member_or_null(record, "name");
    if (!name.is_string() || shared::text::trim(name.get_ref<std::string const&>()).empty())
        co_return unavailable;

    PendingMessage message;
    message.sender_open_id = open_id.get<std::string>();
    message.sender = user_name.is_string() ? user_name.get<std::string>() : message.sender_open_id;
    message.recipient_id = std::move(recipient_id);
    message.recipient = name.get<std::string>();
    message.text = std::move(text);
    message.created = now();
    message.id = shared::ids::uuid_v4();
    message.connection_id = std::move(connection_id);
    co_return message;
}

}
