#pragma once
// The hub's side of the managed NetEase and Codex connections: adding or switching them in a connection list,
// and their status records for the providers' cards.

#include "modules/local_mcp/remote/upstream.h"
#include "modules/local_mcp/store/connection.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::local_mcp::store {

class LocalMcpState;

// What a NetEase playback server reports of its machine.
struct PlaybackEnvironment {
    bool mpv_available { false };
    bool netease_cli_installed { false };
    std::optional<bool> logged_in; // nothing when the server did not say

    // {"mpvAvailable", "neteaseCliInstalled", "loggedIn" (null when unknown)}.
    shared::json::OrderedJson to_json() const;
};

// A user's own NetEase MCP server, as probed.
struct MusicProbe {
    std::vector<shared::json::Json> tools; // its playback tools, as listed
    PlaybackEnvironment playback;

    // {"tools", "playback"}.
    shared::json::OrderedJson to_json() const;
};

// The playback tools of a NetEase server's list (stop, pause, resume, play_song, next_song, play_track,
// get_status, search_song), order kept.
std::vector<shared::json::Json> music_playback_tools(std::vector<shared::json::Json> const&);
// The check_environment result's report, or "Invalid NetEase Music environment response".
ErrorOr<PlaybackEnvironment> parse_playback_environment(shared::json::Json const& result);
// A NetEase MCP server on the loopback interface: its tools and its check_environment report. The address is
// checked before any traffic ("Invalid MCP endpoint URL", "NetEase Music requires a loopback MCP endpoint");
// the session is closed whatever happens after it opened; the client's failure texts pass unchanged.
shared::async::Task<ErrorOr<MusicProbe>> probe_music_endpoint(std::string endpoint, std::optional<std::string> token, remote::Settings);

// Switching on first switches off every "http" connection whose effective preset is "netease". The managed
// connection then takes the flag and the current NetEase tools, or is appended ("NetEase Cloud Music", preset
// "netease") with the flag, also when switching off. Returns a copy of it. The list is changed in memory only.
Connection update_managed_music(std::vector<Connection>&, bool enabled, Providers const&);
// {"supported": true, "installed", "enabled"}: the installation asked first, then the list read under the
// connection-list lock; the read's failure text.
shared::async::Task<ErrorOr<shared::json::OrderedJson>> managed_music_status(shell::AppHandle&, std::shared_ptr<LocalMcpState>);

// The managed Codex connection takes the flag; when there is none, switching on appends one ("Codex", the
// Codex tools) and switching off changes nothing. In memory only.
void update_managed_codex(std::vector<Connection>&, bool enabled, Providers const&);
// {"installed", "signedIn", "enabled"}: the executable and its sign-in probed before the connection-list lock is
// taken for the read; "Cannot locate Codex data directory" or the read's failure text.
shared::async::Task<ErrorOr<shared::json::OrderedJson>> managed_codex_status(shell::AppHandle&, std::shared_ptr<LocalMcpState>);

}
