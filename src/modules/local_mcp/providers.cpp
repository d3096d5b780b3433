#include "modules/local_mcp/providers.h"

#include "modules/local_mcp/feishu/documents.h"
#include "modules/local_mcp/feishu/workspace.h"

namespace kestrin::modules::local_mcp {

Providers Providers::none()
{
    Providers providers;
    providers.feishu_tool_definitions = [] { return std::vector<shared::json::Json> {}; };
    providers.feishu_workspace_tool_definitions = [](std::vector<std::string> const&) { return std::vector<shared::json::Json> {}; };
    providers.netease_tool_definitions = [] { return std::vector<shared::json::Json> {}; };
    providers.codex_tool_definitions = [] { return std::vector<shared::json::Json> {}; };
    providers.codex_executable = [](std::filesystem::path const&) { return std::optional<std::filesystem::path> {}; };
    providers.codex_login_status = [](std::filesystem::path) -> shared::async::Task<bool> { co_return false; };
    providers.netease_installed = [] { return false; };
    providers.codex_clear_task_slot = [](LocalMcpState&) -> shared::async::Task<void> { co_return; };
    return providers;
}

Providers Providers::builtin()
{
    auto providers = none();
    providers.feishu_tool_definitions = [] { return feishu::tool_definitions(); };
    providers.feishu_workspace_tool_definitions = [](std::vector<std::string> const& names) {
        std::vector<feishu::Capability> capabilities;
        for (auto const& name : names) {
            if (auto capability = feishu::parse_capability(name))
                capabilities.push_back(*capability);
        }
        return feishu::workspace::tool_definitions(capabilities);
    };
    return providers;
}

}
