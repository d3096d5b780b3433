#include "modules/local_mcp/providers.h"

namespace kestrin::modules::local_mcp {

Providers Providers::none()
{
    Providers providers;
    providers.feishu_tool_definitions = [] { return std::vector<shared::json::Json> {}; };
    providers.feishu_workspace_operations = [] { return std::vector<WorkspaceOperation> {}; };
    providers.netease_tool_definitions = [] { return std::vector<shared::json::Json> {}; };
    providers.codex_tool_definitions = [] { return std::vector<shared::json::Json> {}; };
    providers.codex_executable = [](std::filesystem::path const&) { return std::optional<std::filesystem::path> {}; };
    providers.codex_login_status = [](std::filesystem::path) -> shared::async::Task<bool> { co_return false; };
    providers.netease_installed = [] { return false; };
    providers.netease_call_tool = [](std::string, shared::json::Json) -> shared::async::Task<ErrorOr<shared::json::Json>> {
        co_return Error::with_code("netease_desktop_missing", "netease_desktop_missing");
    };
    providers.codex_clear_task_slot = [](LocalMcpState&) -> shared::async::Task<void> { co_return; };
    return providers;
}

}
