// The gateway chat's page commands.

#include "lib/commands/commands.h"

#include "modules/openclaw/connection.h"
#include "modules/openclaw/identity.h"
#include "modules/openclaw/lifecycle.h"
#include "modules/openclaw/history.h"
#include "modules/openclaw/send.h"
#include "modules/openclaw/sessions.h"

#include <fmt/format.h>

namespace kestrin::lib::commands {

namespace openclaw = modules::openclaw;
using openclaw::OpenClawChatState;

namespace {

namespace readers = shell::readers;
using shell::Json;

// An attachment record as staging returned it: the object form, or the array of its seven values in field order.
struct AttachmentReader {
    using Value = openclaw::OpenClawChatAttachment;

    static auto object_reader()
    {
        using Record = openclaw::OpenClawChatAttachment;
        return readers::request<Record>("OpenClawChatAttachment", shell::UnknownKeys::Ignore, readers::field("id", &Record::id, readers::text()),
            readers::field("fileName", &Record::file_name, readers::text()),
            readers::field("mimeType", &Record::mime_type, readers::optional(readers::text())),
            readers::field("sizeBytes", &Record::size_bytes, readers::u64()), readers::field("path", &Record::path, readers::text()),
            readers::field("sha256", &Record::sha256, readers::text()), readers::field("kind", &Record::kind, readers::text()));
    }

    ErrorOr<Value> read(Json const& value) const
    {
        static constexpr std::array<char const*, 7> kKeys { "id", "fileName", "mimeType", "sizeBytes", "path", "sha256", "kind" };
        if (!value.is_array())
            return object_reader().read(value);
        if (value.size() != kKeys.size())
            return Error::from_message(fmt::format("invalid length {}, expected struct OpenClawChatAttachment with 7 elements", value.size()));
        Json fields = Json::object();
        for (std::size_t index = 0; index < kKeys.size(); ++index)
            fields[kKeys[index]] = value[index];
        return object_reader().read(fields);
    }
    std::string describe() const { return "OpenClawChatAttachment"; }
};

}

void register_openclaw_commands(shell::CommandTable& table)
{
    using namespace shell;

    table.add(in_place("openclaw_chat_prepare_device_identity", inputs::app(), args::boolean("forceRecreate"),
        [](AppHandle& app, bool force_recreate) {
            return openclaw::prepare_device_identity(app, openclaw::GatewayHost::process(), force_recreate);
        }));
    table.add(in_place("openclaw_chat_get_device_identity_status",
        [] { return openclaw::device_identity_status(openclaw::GatewayHost::process()); }));

    table.add(task("openclaw_chat_connect", inputs::app(), inputs::state<OpenClawChatState>("OpenClawChatState"),
        [](AppHandle& app, std::shared_ptr<OpenClawChatState> state) { return openclaw::connect_command(app, std::move(state)); }));
    table.add(task("openclaw_chat_disconnect", inputs::app(), inputs::state<OpenClawChatState>("OpenClawChatState"),
        [](AppHandle& app, std::shared_ptr<OpenClawChatState> state) { return openclaw::disconnect_command(app, std::move(state)); }));

    table.add(in_place("openclaw_chat_get_active_session", [] { return openclaw::get_active_session(openclaw::GatewayHost::process()); }));
    table.add(in_place("openclaw_chat_set_active_session", args::text("agentId"), args::text("sessionKey"),
        [](std::string agent_id, std::string session_key) {
            return openclaw::set_active_session(openclaw::GatewayHost::process(), agent_id, session_key);
        }));
    table.add(task("openclaw_chat_list_sessions", inputs::app(), inputs::state<OpenClawChatState>("OpenClawChatState"),
        [](AppHandle& app, std::shared_ptr<OpenClawChatState> state) { return openclaw::list_sessions(app, std::move(state)); }));

    table.add(task("openclaw_chat_get_history", inputs::app(), inputs::state<OpenClawChatState>("OpenClawChatState"), args::text("sessionKey"),
        [](AppHandle& app, std::shared_ptr<OpenClawChatState> state, std::string session_key) {
            return openclaw::get_history(app, std::move(state), std::move(session_key));
        }));
    table.add(in_place("openclaw_chat_delete_history_messages", args::text("sessionKey"), args::texts("messageIds"),
        [](std::string session_key, std::vector<std::string> message_ids) {
            return openclaw::hide_history_messages(openclaw::GatewayHost::process(), session_key, message_ids);
        }));
    table.add(in_place("openclaw_chat_stage_attachment", args::text("fileName"), args::optional_text("mimeType"), args::text("base64Data"),
        [](std::string file_name, std::optional<std::string> mime_type, std::string base64_data) {
            return openclaw::stage_attachment(openclaw::GatewayHost::process(), file_name, mime_type, base64_data);
        }));
    table.add(task("openclaw_chat_send_message", inputs::app(), inputs::state<OpenClawChatState>("OpenClawChatState"), args::text("sessionKey"),
        args::text("message"), args::optional_text("idempotencyKey"), args::optional_text("thinking"),
        args::named("attachments", readers::optional(readers::list(AttachmentReader {}))),
        [](AppHandle& app, std::shared_ptr<OpenClawChatState> state, std::string session_key, std::string message,
            std::optional<std::string> idempotency_key, std::optional<std::string> thinking,
            std::optional<std::vector<openclaw::OpenClawChatAttachment>> attachments) {
            openclaw::SendMessageRequest request { std::move(session_key), std::move(message), std::move(idempotency_key), std::move(thinking),
                attachments.value_or(std::vector<openclaw::OpenClawChatAttachment> {}) };
            return openclaw::send_message(app, std::move(state), std::move(request));
        }));
    table.add(task("openclaw_chat_abort_session", inputs::app(), inputs::state<OpenClawChatState>("OpenClawChatState"), args::text("sessionKey"),
        args::optional_text("runId"), [](AppHandle& app, std::shared_ptr<OpenClawChatState> state, std::string session_key, std::optional<std::string> run_id) {
            return openclaw::abort_session(app, std::move(state), std::move(session_key), std::move(run_id));
        }));
}

}
