#pragma once
// Messages the user hid from the desktop's view of a session's history: the store file beside the gateway's
// state, the delete id every history message carries, and the filter applied to fetched histories.

#include "modules/openclaw/connection.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::modules::openclaw {

struct HiddenChatMessagesStore {
    std::uint8_t version { 1 };
    std::map<std::string, std::vector<std::string>> sessions;
    std::uint64_t updated_at_ms { 0 };
};
void to_json(OrderedJson&, HiddenChatMessagesStore const&);

std::filesystem::path hidden_chat_messages_path(GatewayHost const&);
ErrorOr<HiddenChatMessagesStore> load_hidden_chat_messages_store(GatewayHost const&);
// Trimmed and cut to 300 characters; nothing when blank.
std::optional<std::string> normalize_message_id(std::string_view);
// The delete id of the message at `position` of a history.
std::string message_delete_id(Json const& message, std::size_t position);
// Stamps every object message with its delete id and drops the hidden ones (counted in "hiddenMessageCount").
// An unreadable store only logs and hides nothing.
Json apply_hidden_chat_messages(GatewayHost const&, std::string const& session_key, Json payload);

struct HiddenMessagesResult {
    std::string session_key;
    std::uint64_t deleted { 0 };
    std::vector<std::string> hidden_message_ids;
    std::uint64_t updated_at_ms { 0 };
};
void to_json(OrderedJson&, HiddenMessagesResult const&);

ErrorOr<HiddenMessagesResult> hide_history_messages(GatewayHost const&, std::string_view session_key, std::vector<std::string> const& message_ids);
shared::async::Task<ErrorOr<Json>> get_history(shell::AppHandle&, std::shared_ptr<OpenClawChatState>, std::string session_key);

}
