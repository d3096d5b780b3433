#pragma once
// What the hub calls of the built-in tool providers (Feishu/Lark, NetEase Cloud Music, Codex), as one set of
// functions that LocalMcpState holds. `Providers::builtin()` is the program's set; `Providers::none()` is the
// set of a build without them: empty tool lists, nothing installed, a clear that does nothing. Tests install
// small fakes.

#include "modules/local_mcp/codex/tasks.h"
#include "modules/local_mcp/feishu/approval.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::modules::local_mcp::netease {
struct Context;
}

namespace kestrin::modules::local_mcp::store {

class LocalMcpState;

// A Feishu capability of a connection, as written in "feishuCapabilities".
inline constexpr std::string_view kFeishuCapabilities[] = { "mail", "tasks", "calendar", "messages" };

// The outgoing Feishu message waiting for the user's approval (the hub keeps at most one).
using PendingMessage = feishu::PendingMessage;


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
    // Runs one call of a managed NetEase tool, by the tool's own name; the answer object or a bare
    // "netease_..." code. The hub holds the music lock around it.
    std::function<shared::async::Task<ErrorOr<shared::json::Json>>(std::string tool, shared::json::Json arguments)> netease_call_tool;
    // Empties the Codex task slot, aborting a running task, and waits (a few seconds at most) for its run to end.
    std::function<shared::async::Task<void>(LocalMcpState&)> codex_clear_task_slot;
    // Runs one call of a managed Codex tool against the hub's Codex task slot, whose lock it takes; the
    // answer object or a bare "codex_..." code. The hub holds the connection-list lock around it.
    std::function<shared::async::Task<ErrorOr<shared::json::Json>>(LocalMcpState&, std::filesystem::path codex_root,
        std::string tool, shared::json::Json arguments)> codex_call_tool;
    // The Codex provider's look-up environment, npm registry and limits, for its commands.
    std::shared_ptr<codex::Settings const> codex_settings;

    static Providers none();
    // The providers built into this program: NetEase through `netease` (its application layer and web API) and
    // Codex with `codex`, each with its defaults when not given.
    static Providers builtin(std::shared_ptr<netease::Context const> netease = nullptr, std::shared_ptr<codex::Settings const> codex = nullptr);
};

}
