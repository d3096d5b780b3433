#pragma once
// The translation of the gateway's "agent" and "chat" event frames into the page's stream events, with the
// session each belongs to.

#include "modules/openclaw/connection.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrin::modules::openclaw {

// The stream events one gateway event frame gives (the run map is updated as the frame says).
std::vector<OpenClawChatStreamEvent> stream_events_for(std::string const& event, Json const& payload, RunMap&);
// "sessionKey" or "to" of the payload, else the session the run map holds for the run; nothing when none applies.
std::optional<std::string> event_session_key(Json const& payload, std::optional<std::string> const& run_id, RunMap&);

}
