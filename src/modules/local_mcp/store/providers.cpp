#include "modules/local_mcp/store/providers.h"

#include "modules/local_mcp/feishu/documents.h"
#include "modules/local_mcp/feishu/workspace.h"
#include "modules/local_mcp/netease/error.h"
#include "modules/local_mcp/netease/netease.h"
#include "modules/local_mcp/store/state.h"

namespace kestrin::modules::local_mcp::store {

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
    providers.netease_call_tool = [](std::string, shared::json::Json) -> shared::async::Task<ErrorOr<shared::json::Json>> {
        co_return code_error(netease::codes::kDesktopMissing);
    };
    providers.codex_clear_task_slot = [](LocalMcpState&) -> shared::async::Task<void> { co_return; };
    providers.codex_call_tool = [](LocalMcpState&, std::filesystem::path, std::string, shared::json::Json) -> shared::async::Task<ErrorOr<shared::json::Json>> {
        co_return Error::with_code("codex_not_installed", "codex_not_installed");
    };
    providers.codex_settings = std::make_shared<codex::Settings const>(codex::Settings::make_default());
    return providers;
}

namespace {

// How long clearing the slot waits for an aborted run to be killed and reaped.
constexpr auto kAbortWait = std::chrono::seconds(5);

shared::async::Task<void> clear_codex_tasks(LocalMcpState& state)
{
    std::shared_ptr<codex::CodexRun> run;
    {
        auto guard = co_await state.codex.task.mutex.lock();
        run = codex::clear(state.codex.task.value);
    }
    if (!run)
        co_return;
    try {
        co_await shared::async::spawn_blocking([run] { return run->wait_finished(kAbortWait); });
    } catch (...) {
    }
}

shared::async::Task<ErrorOr<shared::json::Json>> call_codex_tool(std::shared_ptr<codex::Settings const> settings, LocalMcpState& state,
    std::filesystem::path codex_root, std::string tool, shared::json::Json arguments)
{
    auto executor = co_await shared::async::asio::this_coro::executor;
    auto guard = co_await state.codex.task.mutex.lock();
    auto start = codex::background_starter(executor, codex_root, settings);
    co_return codex::call_tool(state.codex.task.value, state.now(), tool, arguments, codex_root, settings, start);
}

}

Providers Providers::builtin(std::shared_ptr<netease::Context const> context, std::shared_ptr<codex::Settings const> codex_settings)
{
    if (!context)
        context = std::make_shared<netease::Context const>(netease::Context::make_default());
    if (!codex_settings)
        codex_settings = std::make_shared<codex::Settings const>(codex::Settings::make_default());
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
    providers.codex_settings = codex_settings;
    providers.codex_tool_definitions = [] { return codex::tool_definitions(); };
    providers.codex_executable = [codex_settings](std::filesystem::path const& root) { return codex::executable(root, *codex_settings->environment); };
    providers.codex_login_status = [codex_settings](std::filesystem::path executable) { return codex::login_status(std::move(executable), codex_settings); };
    providers.codex_clear_task_slot = clear_codex_tasks;
    providers.codex_call_tool = [codex_settings](LocalMcpState& state, std::filesystem::path root, std::string tool, shared::json::Json arguments) {
        return call_codex_tool(codex_settings, state, std::move(root), std::move(tool), std::move(arguments));
    };
    providers.netease_tool_definitions = [] { return netease::tool_definitions(); };
    providers.netease_installed = [context] { return netease::installed(*context); };
    providers.netease_call_tool = [context](std::string tool, shared::json::Json arguments) {
        return netease::call_tool(context, std::move(tool), std::move(arguments));
    };
    return providers;
}

}
