#pragma once
// The managed NetEase connection's tools: their six definitions, the song search on the music service's web
// API, handing a song or playlist to the desktop application, and `call_tool`, the one dispatch of a tool
// call. Answers are JSON objects; failures are `Error`s whose code and message are the same "netease_..." word.

#include "modules/local_mcp/netease/context.h"
#include "modules/local_mcp/netease/playlists.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::netease {

// Whether the desktop application is installed.
bool installed(Context const&);

// "list_playlists", "play_playlist", "stop", "search_song", "play_song", "play_track", in that order.
std::vector<shared::json::Json> tool_definitions();

// {"tracks": [...]} of up to five hits; "netease_invalid_query" before any request, else
// "netease_search_unavailable" for any failure of the request or its answer.
shared::async::Task<ErrorOr<shared::json::Json>> search_songs(ContextHandle, shared::json::Json arguments);
ErrorOr<shared::json::Json> parse_search_response(shared::json::Json const& answer);
// {"artists", "id", "name"} of one song entry; nothing when the entry has no usable id or name.
std::optional<shared::json::Json> track_from_song(shared::json::Json const& song);

// "orpheus://" and the base64 of {"cmd":"play","id":N,"type":"song"}; the id must be a JSON string that
// passes the id rule unchanged, else "netease_invalid_track".
ErrorOr<std::string> official_play_uri(shared::json::Json const& id);
// "netease_desktop_missing" or "netease_desktop_launch_failed".
shared::async::Task<ErrorOr<void>> open_official_uri(ContextHandle, std::string address);
// {"dispatched": true, "id", "player"}.
shared::async::Task<ErrorOr<shared::json::Json>> dispatch_play(ContextHandle, shared::json::Json id);

// Runs one call of the tool named `tool` (byte for byte one of the six, else "netease_unknown_tool").
shared::async::Task<ErrorOr<shared::json::Json>> call_tool(ContextHandle, std::string tool, shared::json::Json arguments);

}
