#pragma once
// The hub's side of the managed NetEase and Codex connections: adding or switching them in a connection list,
// and their status records for the providers' cards.

#include "modules/local_mcp/connection.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <memory>
#include <vector>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::local_mcp {

class LocalMcpState;

namespace commands {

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

}
