#pragma once
// What every header of the page's commands declares with: tasks, error values and JSON, and the two handles the
// commands take (the application and the hub's state), declared only.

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
}
