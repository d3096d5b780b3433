#include "modules/openclaw/sessions.h"

#include "modules/openclaw/files.h"
#include "modules/openclaw/requests.h"
#include "shared/atomic.h"
#include "shared/text.h"

#include <fmt/format.h>
#include <mutex>

namespace kestrin::modules::openclaw {

namespace {

// Sets of the active session are written one at a time.
std::mutex g_active_session_write;

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

ErrorOr<OpenClawActiveChatSession> read_active_session(std::string_view text)
{
    auto parsed = TRY(shared::json::parse(text, shared::json::DuplicateKeys::Refuse));
    if (!parsed.is_object())
        return Error::from_message("expected an object");
    for (auto key : { "agentId", "sessionKey", "relatedSessionKeys", "updatedAtMs" }) {
        if (!parsed.contains(key))
            return Error::from_message(fmt::format("missing field `{}`", key));
    }
    OpenClawActiveChatSession session;
    if (!parsed["agentId"].is_string() || !parsed["sessionKey"].is_string())
        return Error::from_message("`agentId` and `sessionKey` must be strings");
    session.agent_id = parsed["agentId"].get<std::string>();
    session.session_key = parsed["sessionKey"].get<std::string>();
    auto const& related = parsed["relatedSessionKeys"];
    if (!related.is_array())
        return Error::from_message("`relatedSessionKeys` must be an array of strings");
    for (auto const& key : related) {
        if (!key.is_string())
            return Error::from_message("`relatedSessionKeys` must be an array of strings");
        session.related_session_keys.push_back(key.get<std::string>());
    }
    if (!parsed["updatedAtMs"].is_number_unsigned())
        return Error::from_message("`updatedAtMs` must be a non-negative integer");
    session.updated_at_ms = parsed["updatedAtMs"].get<std::uint64_t>();
    return session;
}

}

std::vector<FixedSessionSlot> const& fixed_session_slots()
{
    static std::vector<FixedSessionSlot> const slots {
        { "chat", "当前对话", "当前模式 Agent 的默认桌面聊天", { "当前对话", "默认聊天", "桌面聊天" } },
        { "task", "任务会话", "新任务、执行、进度、使用 skill 的任务", { "新任务", "执行", "进度", "使用 skill 的任务" } },
        { "reference", "资料会话", "记住、参考、资料、总结", { "记住", "参考", "资料", "总结" } },
        { "scratch", "临时会话", "临时试探、草稿、测试", { "临时试探", "草稿", "测试" } },
        { "client", "全局会话", "桌面客户端与 OpenClaw Gateway 直连的独立会话", {} },
    };
    return slots;
}

std::string fixed_session_key(std::string_view agent_id, std::string_view kind)
{
    auto agent = shared::text::trim(agent_id);
    return fmt::format("agent:{}:desktop:{}", agent.empty() ? kDesktopAgent : agent, kind);
}

ErrorOr<ValidatedSessionKey> validate_fixed_session_key(std::string_view key)
{
    auto const fixed_only = Error::from_message("Only fixed desktop OpenClaw sessions are available.");
    auto parts = split(shared::text::trim(key), ':');
    if (parts.size() != 4 || parts[0] != "agent" || parts[2] != "desktop")
        return fixed_only;
    auto agent = shared::text::trim(parts[1]);
    auto kind = shared::text::trim(parts[3]);
    if (agent.empty() || kind.empty())
        return fixed_only;
    auto const& slots = fixed_session_slots();
    auto slot = std::find_if(slots.begin(), slots.end(), [&](auto const& row) { return row.kind == kind; });
    if (slot == slots.end())
        return fixed_only;
    if (agent != kDesktopAgent)
        return Error::from_message(fmt::format("Only the server configured OpenClaw agent '{}' is supported.", kDesktopAgent));
    return ValidatedSessionKey { std::string(agent), std::string(slot->kind) };
}

std::vector<std::string> read_configured_agent_ids() { return { std::string(kDesktopAgent) }; }

std::vector<std::string> related_session_keys(std::string_view agent_id)
{
    std::vector<std::string> keys;
    for (auto const& slot : fixed_session_slots()) {
        if (slot.kind != "client")
            keys.push_back(fixed_session_key(agent_id, slot.kind));
    }
    return keys;
}

void to_json(OrderedJson& json, OpenClawActiveChatSession const& session)
{
    json = OrderedJson::object();
    json["agentId"] = session.agent_id;
    json["sessionKey"] = session.session_key;
    json["relatedSessionKeys"] = session.related_session_keys;
    json["updatedAtMs"] = session.updated_at_ms;
}

std::filesystem::path active_session_path(GatewayHost const& host) { return desktop_state_dir(host) / "active-desktop-chat-session.json"; }

ErrorOr<std::string> non_blank_session_key(std::string_view key)
{
    auto trimmed = shared::text::trimmed_or_none(key);
    if (!trimmed)
        return Error::from_message("Session key cannot be empty.");
    return std::move(*trimmed);
}

ErrorOr<std::optional<OpenClawActiveChatSession>> get_active_session(GatewayHost const& host)
{
    auto path = active_session_path(host);
    if (!metadata_readable(path))
        return std::optional<OpenClawActiveChatSession> {};
    auto text = read_utf8_file(path);
    if (!text)
        return Error::from_message("Failed to read active session file: " + text.error().message);
    auto session = read_active_session(*text);
    if (!session)
        return Error::from_message("Failed to parse active session file: " + session.error().message);
    return std::optional(std::move(*session));
}

ErrorOr<OpenClawActiveChatSession> set_active_session(GatewayHost const& host, std::string_view agent_id, std::string_view session_key)
{
    TRY(non_blank_session_key(session_key));
    auto validated = TRY(validate_fixed_session_key(session_key));
    auto agent = std::string(shared::text::trim(agent_id));
    if (agent != validated.agent_id)
        return Error::from_message("Session key agent does not match the requested agent.");
    OpenClawActiveChatSession session;
    session.agent_id = agent;
    session.session_key = fixed_session_key(agent, validated.kind);
    session.related_session_keys = validated.kind == "client" ? std::vector { session.session_key } : related_session_keys(agent);
    session.updated_at_ms = current_time_millis();

    auto path = active_session_path(host);
    auto directory = path.parent_path();
    if (directory.empty())
        return Error::from_message("Invalid active session path: " + path_text(path));
    if (auto created = openclaw::create_directories(directory); !created)
        return Error::from_message("Failed to create active session directory: " + created.error().message);
    // Two-space indentation and, unlike the other record files, no final line feed.
    auto text = OrderedJson(session).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
    std::lock_guard lock(g_active_session_write);
    if (auto written = shared::atomic::write_text_atomic(path, text); !written)
        return Error::from_message("Failed to write active session file: " + written.error().message);
    return session;
}

shared::async::Task<ErrorOr<OrderedJson>> list_sessions(shell::AppHandle& app, std::shared_ptr<OpenClawChatState> state)
{
    CO_TRY_ASSIGN(auto payload, co_await request_gateway(app, state, "sessions.list", Json::object(), 10000));
    Json const* gateway_sessions = nullptr;
    if (payload.is_array())
        gateway_sessions = &payload;
    else if (payload.is_object() && payload.contains("sessions") && payload["sessions"].is_array())
        gateway_sessions = &payload["sessions"];

    std::map<std::string, OrderedJson> by_key;
    for (auto const& element : gateway_sessions ? *gateway_sessions : Json::array()) {
        if (!element.is_object())
            continue;
        auto key = element.contains("key") ? non_empty_member_text(element, "key") : non_empty_member_text(element, "sessionKey");
        if (!key)
            continue;
        // The gateway's own members keep its (sorted) order; ours follow.
        by_key[*key] = OrderedJson(element);
    }

    OrderedJson sessions = OrderedJson::array();
    for (auto const& agent : read_configured_agent_ids()) {
        std::size_t position = 0;
        for (auto const& slot : fixed_session_slots()) {
            auto key = fixed_session_key(agent, slot.kind);
            auto found = by_key.find(key);
            OrderedJson entry = found == by_key.end() ? OrderedJson::object() : found->second;
            entry["key"] = key;
            entry["agentId"] = agent;
            entry["displayName"] = slot.title;
            entry["channel"] = "desktop";
            entry["chatType"] = "agent";
            entry["fixedSlotId"] = slot.kind;
            entry["fixedSlotName"] = slot.title;
            entry["fixedSlotDescription"] = slot.description;
            entry["fixedSlotRole"] = slot.description;
            entry["routingCues"] = slot.routing_cues;
            entry["systemDefined"] = true;
            entry["voiceReserved"] = false;
            entry["sortOrder"] = position++;
            sessions.push_back(std::move(entry));
        }
    }
    OrderedJson result = OrderedJson::object();
    result["count"] = sessions.size();
    result["fixed"] = true;
    result["sessions"] = std::move(sessions);
    co_return result;
}

}
