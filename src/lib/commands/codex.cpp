#include "lib/commands/commands.h"

#include "modules/local_mcp/codex/install.h"
#include "modules/local_mcp/store/managed.h"
#include "modules/local_mcp/store/state.h"

namespace kestrin::lib::commands {

namespace local_mcp = modules::local_mcp;
using shared::async::Task;
using shared::json::OrderedJson;
using StatePointer = std::shared_ptr<local_mcp::store::LocalMcpState>;

// Installs and signs in when switching on: the operation lock alone is held meanwhile, so tools keep being
// served during an install.
static Task<ErrorOr<void>> make_ready(shell::AppHandle& app, StatePointer state)
{
    CO_TRY_ASSIGN(auto root, local_mcp::store::codex_root(app));
    auto const& settings = state->providers().codex_settings;
    auto executable = state->providers().codex_executable(root);
    if (!executable) {
        CO_TRY_ASSIGN(auto installed, co_await local_mcp::codex::install(root, settings));
        executable = std::move(installed);
    }
    co_return co_await local_mcp::codex::sign_in(*executable, settings);
}

static Task<ErrorOr<OrderedJson>> codex_enable(shell::AppHandle& app, StatePointer state, bool enabled)
{
    auto operation = co_await state->codex.install_lock.lock();
    if (enabled)
        CO_TRY(co_await make_ready(app, state));
    {
        auto list = co_await state->connections_lock.lock();
        CO_TRY_ASSIGN(auto connections, local_mcp::store::read_connections(app, state->providers()));
        local_mcp::store::update_managed_codex(connections, enabled, state->providers());
        CO_TRY(local_mcp::store::persist(app, connections));
        if (!enabled)
            co_await state->providers().codex_clear_task_slot(*state);
    }
    // A switch changes the list, not the revision: the robot reads the new catalogue when it reconnects.
    state->changes.send();
    if (!enabled)
        co_return co_await local_mcp::store::managed_codex_status(app, state);
    OrderedJson status;
    status["installed"] = true;
    status["signedIn"] = true;
    status["enabled"] = true;
    co_return status;
}

void register_codex_commands(shell::CommandTable& table)
{
    table.add(shell::task("local_mcp_codex_status", shell::inputs::app(), shell::inputs::state<local_mcp::store::LocalMcpState>("LocalMcpState"),
        [](shell::AppHandle& app, StatePointer state) -> Task<ErrorOr<OrderedJson>> {
            co_return co_await local_mcp::store::managed_codex_status(app, std::move(state));
        }));
    table.add(shell::task("local_mcp_codex_enable", shell::inputs::app(), shell::inputs::state<local_mcp::store::LocalMcpState>("LocalMcpState"),
        shell::args::boolean("enabled"),
        [](shell::AppHandle& app, StatePointer state, bool enabled) -> Task<ErrorOr<OrderedJson>> {
            co_return co_await codex_enable(app, std::move(state), enabled);
        }));
}

}
