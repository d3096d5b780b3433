#pragma once
// The desktop application's control layer: pausing through the application's menu. The failures are `Error`s
// whose code and message are the same "netease_..." word.

#include "modules/local_mcp/netease/context.h"
#include "shared/error.h"

namespace kestrin::modules::local_mcp::netease::player {

// Presses the application's Pause menu item and waits for it to show Play. True when this call paused the
// music; false when the application does not run or is already paused. Blocking.
ErrorOr<bool> pause(Context const&);

}
