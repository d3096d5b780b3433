#pragma once
// What the hub calls of the built-in tool providers (Feishu/Lark, NetEase Cloud Music, Codex), as one set of
// functions that LocalMcpState holds. `Providers::builtin()` is the program's set; `Providers::none()` is the
// set of a build without them: empty tool lists, nothing installed, a clear that does nothing. Tests install
// small fakes.

#include "modules/local_mcp/feishu/approval.h"
#include "shared/async.h"
#include "shared/json.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::modules::local_mcp {

class LocalMcpState;

// A Feishu capability of a connection, as written in "feishuCapabilities".
inline constexpr std::string_view kFeishuCapabilities[] = { "mail", "tasks", "calendar", "messages" };

// The outgoing Feishu message waiting for the user's approval (the hub keeps at most one).
using PendingMessage = feishu::PendingMessage;

// The Codex provider's task slot (the running task and the finished ones); the provider completes it.
struct CodexTaskState { };

struct Providers {
    // Tool definitions, each an object with "name", "description" and "inputSchema"; the same on every call.
    std::function<std::vector<shared::json::Json>()> feishu_tool_definitions;
    // The Feishu workspace tools of the given capabilities (names of kFeishuCapabilities), in table order.
    std::function<std::vector<shared::json::Json>(std::vector<std::string> const& capabilities)> feishu_workspace_tool_definitions;
    std::function<std::vector<shared::json::Json>()> netease_tool_definitions;
    std::function<std::vector<shared::json::Json>()> codex_tool_definitions;
    // A usable Codex command line below the Codex data directory or on PATH; nothing when there is none.
    std::function<std::optional<std::filesystem::path>(std::filesystem::path const& codex_root)> codex_executable;
    // Whether that command line reports a signed-in user.
    std::function<shared::async::Task<bool>(std::filesystem::path executable)> codex_login_status;
    // Whether the NetEase Cloud Music desktop application is installed.
    std::function<bool()> netease_installed;
    // Empties the Codex task slot, aborting a running task.
    std::function<shared::async::Task<void>(LocalMcpState&)> codex_clear_task_slot;

    static Providers none();
    // The providers built into this program; what is not built yet answers as in none().
    static Providers builtin();
};

}
