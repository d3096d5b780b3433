#pragma once
// The five fixed desktop chat sessions of the one agent "kestrin": their keys and slot table, the rule every
// chat command accepts a session key by, the remembered active session, and the session list.

#include "modules/openclaw/connection.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::openclaw {

inline constexpr std::string_view kDesktopAgent = "kestrin";

struct FixedSessionSlot {
    std::string_view kind;
    std::string_view title;
    std::string_view description;
    std::vector<std::string_view> routing_cues;
};
// In list order.
std::vector<FixedSessionSlot> const& fixed_session_slots();

// "agent:<agent>:desktop:<kind>"; a blank agent becomes "kestrin".
std::string fixed_session_key(std::string_view agent_id, std::string_view kind);

struct ValidatedSessionKey {
    std::string agent_id;
    std::string kind;
};
ErrorOr<ValidatedSessionKey> validate_fixed_session_key(std::string_view key);
std::vector<std::string> read_configured_agent_ids();
// The keys of the kinds chat, task, reference and scratch.
std::vector<std::string> related_session_keys(std::string_view agent_id);

struct OpenClawActiveChatSession {
    std::string agent_id;
    std::string session_key;
    std::vector<std::string> related_session_keys;
    std::uint64_t updated_at_ms { 0 };

    bool operator==(OpenClawActiveChatSession const&) const = default;
};
void to_json(OrderedJson&, OpenClawActiveChatSession const&);

std::filesystem::path active_session_path(GatewayHost const&);
// Nothing when there is no file.
ErrorOr<std::optional<OpenClawActiveChatSession>> get_active_session(GatewayHost const&);
ErrorOr<OpenClawActiveChatSession> set_active_session(GatewayHost const&, std::string_view agent_id, std::string_view session_key);
// {"count", "fixed", "sessions"}: the five slots with the gateway's own data for them merged in.
shared::async::Task<ErrorOr<OrderedJson>> list_sessions(shell::AppHandle&, std::shared_ptr<OpenClawChatState>);

// The trimmed key when not blank; else "Session key cannot be empty.".
ErrorOr<std::string> non_blank_session_key(std::string_view key);

}
