#include "lib/commands/commands.h"
#include "lib/commands/hub_settings.h"

#include "modules/local_mcp/netease/error.h"
#include "modules/local_mcp/store/managed.h"
#include "modules/local_mcp/store/state.h"

namespace kestrin::lib::commands {

namespace local_mcp = modules::local_mcp;
using shared::async::Task;
using shared::json::OrderedJson;
using StatePointer = std::shared_ptr<local_mcp::store::LocalMcpState>;

// The music lock is held from start to end, so a switch never lands in the middle of a NetEase tool call; the
// connection-list lock only around the file's change.
static Task<ErrorOr<OrderedJson>> netease_enable(shell::AppHandle& app, StatePointer state, bool enabled)
{
    auto music = co_await state->music_lock.lock();
    if (enabled && !state->providers().netease_installed())
        co_return Error::from_message(std::string(local_mcp::netease::codes::kDesktopMissing));
    {
        auto list = co_await state->connections_lock.lock();
        CO_TRY_ASSIGN(auto connections, local_mcp::store::read_connections(app, state->providers()));
        local_mcp::store::update_managed_music(connections, enabled, state->providers());
        CO_TRY(local_mcp::store::persist(app, connections));
    }
    // A switch changes the list, not the revision: the robot reads the new catalogue when it reconnects.
    state->changes.send();
    co_return co_await local_mcp::store::managed_music_status(app, state);
}

void register_netease_commands(shell::CommandTable& table)
{
    // The probe uses no lock and no state of the hub.
    table.add(task_with_hub_settings(
        "local_mcp_probe_netease",
        [](local_mcp::remote::Settings settings) {
            return [settings = std::move(settings)](std::string endpoint, std::optional<std::string> token) -> Task<ErrorOr<OrderedJson>> {
                CO_TRY_ASSIGN(auto found, co_await local_mcp::store::probe_music_endpoint(std::move(endpoint), std::move(token), settings));
                co_return found.to_json();
            };
        },
        shell::args::text("endpoint"), shell::args::optional_text("token")));
    table.add(shell::task("local_mcp_netease_status", shell::inputs::app(), shell::inputs::state<local_mcp::store::LocalMcpState>("LocalMcpState"),
        [](shell::AppHandle& app, StatePointer state) -> Task<ErrorOr<OrderedJson>> {
            co_return co_await local_mcp::store::managed_music_status(app, std::move(state));
        }));
    table.add(shell::task("local_mcp_netease_enable", shell::inputs::app(), shell::inputs::state<local_mcp::store::LocalMcpState>("LocalMcpState"),
        shell::args::boolean("enabled"),
        [](shell::AppHandle& app, StatePointer state, bool enabled) -> Task<ErrorOr<OrderedJson>> {
            co_return co_await netease_enable(app, std::move(state), enabled);
        }));
}

}
