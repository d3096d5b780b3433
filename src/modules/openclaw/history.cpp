#include "modules/openclaw/history.h"

#include "modules/openclaw/files.h"
#include "modules/openclaw/requests.h"
#include "modules/openclaw/sessions.h"
#include "shared/crypto.h"
#include "shared/log.h"
#include "shared/text.h"

#include <fmt/format.h>
#include <limits>
#include <mutex>

namespace kestrin::modules::openclaw {

namespace {

constexpr std::size_t kMessageIdCharacters = 300;

// Hides are read-modify-write of one file; one at a time.
std::mutex g_hide_mutex;

ErrorOr<HiddenChatMessagesStore> read_store(std::string_view text)
{
    auto parsed = TRY(shared::json::parse(text, shared::json::DuplicateKeys::Refuse));
    if (!parsed.is_object())
        return Error::from_message("expected an object");
    for (auto key : { "version", "sessions", "updatedAtMs" }) {
        if (!parsed.contains(key))
            return Error::from_message(fmt::format("missing field `{}`", key));
    }
    HiddenChatMessagesStore store;
    auto const& version = parsed["version"];
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 255)
        return Error::from_message("`version` must be an integer from 0 to 255");
    store.version = static_cast<std::uint8_t>(version.get<std::uint64_t>());
    auto const& sessions = parsed["sessions"];
    if (!sessions.is_object())
        return Error::from_message("`sessions` must be an object");
    for (auto const& [key, ids] : sessions.items()) {
        if (!ids.is_array())
            return Error::from_message(fmt::format("`sessions.{}` must be an array of strings", key));
        auto& list = store.sessions[key];
        for (auto const& id : ids) {
            if (!id.is_string())
                return Error::from_message(fmt::format("`sessions.{}` must be an array of strings", key));
            list.push_back(id.get<std::string>());
        }
    }
    if (!parsed["updatedAtMs"].is_number_unsigned())
        return Error::from_message("`updatedAtMs` must be a non-negative integer");
    store.updated_at_ms = parsed["updatedAtMs"].get<std::uint64_t>();
    if (store.version == 0)
        store.version = 1;
    return store;
}

std::string cut_characters(std::string_view text, std::size_t limit)
{
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            continue;
        if (characters == limit)
            return std::string(text.substr(0, at));
        ++characters;
    }
    return std::string(text);
}

std::optional<std::string> trimmed_member(Json const& object, char const* member)
{
    return non_empty_member_text(object, member);
}

std::string compact_member(Json const& message, char const* member)
{
    auto found = message.find(member);
    return found == message.end() ? std::string() : shared::json::dump_compact(*found);
}

}

void to_json(OrderedJson& json, HiddenChatMessagesStore const& store)
{
    json = OrderedJson::object();
    json["version"] = store.version;
    json["sessions"] = OrderedJson::object();
    for (auto const& [key, ids] : store.sessions)
        json["sessions"][key] = ids;
    json["updatedAtMs"] = store.updated_at_ms;
}

void to_json(OrderedJson& json, HiddenMessagesResult const& result)
{
    json = OrderedJson::object();
    json["sessionKey"] = result.session_key;
    json["deleted"] = result.deleted;
    json["hiddenMessageIds"] = result.hidden_message_ids;
    json["updatedAtMs"] = result.updated_at_ms;
}

std::filesystem::path hidden_chat_messages_path(GatewayHost const& host) { return desktop_state_dir(host) / "hidden-chat-messages.json"; }

ErrorOr<HiddenChatMessagesStore> load_hidden_chat_messages_store(GatewayHost const& host)
{
    auto path = hidden_chat_messages_path(host);
    if (!metadata_readable(path))
        return HiddenChatMessagesStore {};
    auto text = read_utf8_file(path);
    if (!text)
        return Error::from_message("Failed to read hidden chat messages file: " + text.error().message);
    if (shared::text::trim(*text).empty())
        return HiddenChatMessagesStore {};
    auto store = read_store(*text);
    if (!store)
        return Error::from_message("Failed to parse hidden chat messages file: " + store.error().message);
    return store;
}

std::optional<std::string> normalize_message_id(std::string_view text)
{
    auto trimmed = shared::text::trim(text);
    if (trimmed.empty())
        return std::nullopt;
    return cut_characters(trimmed, kMessageIdCharacters);
}

std::string message_delete_id(Json const& message, std::size_t position)
{
    if (auto existing = trimmed_member(message, "__kestrinDesktopDeleteId"))
        return *normalize_message_id(*existing);
    if (auto openclaw = message.find("__openclaw"); openclaw != message.end() && openclaw->is_object()) {
        if (auto id = trimmed_member(*openclaw, "id"))
            return *normalize_message_id("openclaw:id:" + *id);
        if (auto seq = openclaw->find("seq"); seq != openclaw->end()) {
            bool in_signed_range = seq->is_number_integer()
                && (!seq->is_number_unsigned() || seq->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
            if (in_signed_range)
                return fmt::format("openclaw:seq:{}", seq->get<std::int64_t>());
            if (auto text = trimmed_member(*openclaw, "seq"))
                return *normalize_message_id("openclaw:seq:" + *text);
        }
    }
    if (auto id = trimmed_member(message, "id"))
        return *normalize_message_id("message:id:" + *id);
    auto role = message.find("role");
    std::string role_text = role != message.end() && role->is_string() ? role->get<std::string>() : std::string("message");
    auto digest = shared::crypto::sha256_hex(role_text + "|" + compact_member(message, "timestamp") + "|" + compact_member(message, "content"));
    return fmt::format("fallback:{}:{}", position, digest.substr(0, 24));
}

Json apply_hidden_chat_messages(GatewayHost const& host, std::string const& session_key, Json payload)
{
    auto store = load_hidden_chat_messages_store(host);
    if (!store) {
        shared::log::debug("openclaw", "Ignoring unreadable hidden chat messages store: " + store.error().message);
        store = HiddenChatMessagesStore {};
    }
    std::vector<std::string> hidden;
    if (auto found = store->sessions.find(session_key); found != store->sessions.end())
        hidden = found->second;
    if (!payload.is_object() || !payload.contains("messages") || !payload["messages"].is_array())
        return payload;
    Json kept = Json::array();
    std::uint64_t dropped = 0;
    auto& messages = payload["messages"];
    for (std::size_t position = 0; position < messages.size(); ++position) {
        auto& message = messages[position];
        if (!message.is_object()) {
            kept.push_back(std::move(message));
            continue;
        }
        auto id = message_delete_id(message, position);
        message["__kestrinDesktopDeleteId"] = id;
        if (std::find(hidden.begin(), hidden.end(), id) != hidden.end()) {
            ++dropped;
            continue;
        }
        kept.push_back(std::move(message));
    }
    payload["messages"] = std::move(kept);
    payload["hiddenMessageCount"] = dropped;
    return payload;
}

ErrorOr<HiddenMessagesResult> hide_history_messages(GatewayHost const& host, std::string_view session_key, std::vector<std::string> const& message_ids)
{
    auto key = TRY(non_blank_session_key(session_key));
    TRY(validate_fixed_session_key(session_key));
    std::vector<std::string> ids;
    for (auto const& raw : message_ids) {
        if (auto id = normalize_message_id(raw))
            ids.push_back(std::move(*id));
    }
    if (ids.empty())
        return Error::from_message("No chat message ids were provided.");

    std::lock_guard lock(g_hide_mutex);
    auto store = TRY(load_hidden_chat_messages_store(host));
    auto& list = store.sessions[key];
    std::uint64_t deleted = 0;
    for (auto& id : ids) {
        if (std::find(list.begin(), list.end(), id) != list.end())
            continue;
        list.push_back(std::move(id));
        ++deleted;
    }
    std::sort(list.begin(), list.end());
    auto now = current_time_millis();
    store.updated_at_ms = now;

    auto path = hidden_chat_messages_path(host);
    auto directory = path.parent_path();
    if (directory.empty())
        return Error::from_message("Invalid hidden chat messages path: " + path_text(path));
    if (auto created = openclaw::create_directories(directory); !created)
        return Error::from_message("Failed to create hidden chat messages directory: " + created.error().message);
    if (auto written = write_record_file(path, shared::json::dump_pretty(OrderedJson(store))); !written)
        return Error::from_message("Failed to write hidden chat messages file: " + written.error().message);
    return HiddenMessagesResult { key, deleted, list, now };
}

shared::async::Task<ErrorOr<Json>> get_history(shell::AppHandle& app, std::shared_ptr<OpenClawChatState> state, std::string session_key)
{
    CO_TRY_ASSIGN(auto key, non_blank_session_key(session_key));
    CO_TRY(validate_fixed_session_key(session_key));
    MethodAttempts attempts { { "chat.history", Json { { "sessionKey", key } } }, { "sessions.get", Json { { "key", key } } } };
    CO_TRY_ASSIGN(auto payload, co_await request_with_method_fallback(app, state, std::move(attempts), 10000));
    co_return apply_hidden_chat_messages(state->host(), key, std::move(payload));
}

}
