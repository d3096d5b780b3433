#include "lib/commands/commands.h"

#include "modules/local_mcp/managed.h"
#include "modules/local_mcp/state.h"

namespace kestrin::lib::commands {

namespace local_mcp = modules::local_mcp;
using shared::async::Task;
using shared::json::OrderedJson;
using StatePointer = std::shared_ptr<local_mcp::LocalMcpState>;

// The music lock is held from start to end, so a switch never lands in the middle of a NetEase tool call; the
// connection-list lock only around the file's change.
static Task<ErrorOr<OrderedJson>> netease_enable(shell::AppHandle& app, StatePointer state, bool enabled)
{
    auto music = co_await state->music_lock.lock();
    if (enabled && !state->providers().netease_installed())
        co_return Error::from_message("netease_desktop_missing");
    {
        auto list = co_await state->connections_lock.lock();
        CO_TRY_ASSIGN(auto connections, local_mcp::commands::read_connections(app, state->providers()));
        local_mcp::commands::update_managed_music(connections, enabled, state->providers());
        CO_TRY(local_mcp::commands::persist(app, connections));
    }
    co_await local_mcp::commands::bump_catalog_revision(*state);
    co_return co_await local_mcp::commands::managed_music_status(app, state);
}

// The probe's row takes only its two arguments: it uses no lock and no state of the hub, only the client
// settings the hub was built with (the defaults when there is no hub).
static shell::Command probe_netease_command()
{
    auto endpoint = shell::args::text("endpoint");
    auto token = shell::args::optional_text("token");
    auto probe = [](local_mcp::upstream::Settings settings) {
        return [settings = std::move(settings)](std::string endpoint, std::optional<std::string> token) -> Task<ErrorOr<OrderedJson>> {
            CO_TRY_ASSIGN(auto found, co_await local_mcp::commands::probe_music_endpoint(std::move(endpoint), std::move(token), settings));
            co_return found.to_json();
        };
    };
    auto command = shell::task("local_mcp_probe_netease", endpoint, token, probe({}));
    command.run_task = [probe, inputs = std::tuple { endpoint, token }](shell::ReadContext context) {
        auto state = context.app.try_state<local_mcp::LocalMcpState>();
        return shell::detail::run_task(probe(state ? state->upstream_settings() : local_mcp::upstream::Settings {}), inputs, context);
    };
    return command;
}

void register_netease_commands(shell::CommandTable& table)
{
    table.add(probe_netease_command());
    table.add(shell::task("local_mcp_netease_status", shell::inputs::app(), shell::inputs::state<local_mcp::LocalMcpState>("LocalMcpState"),
        [](shell::AppHandle& app, StatePointer state) -> Task<ErrorOr<OrderedJson>> {
            co_return co_await local_mcp::commands::managed_music_status(app, std::move(state));
        }));
    table.add(shell::task("local_mcp_netease_enable", shell::inputs::app(), shell::inputs::state<local_mcp::LocalMcpState>("LocalMcpState"),
        shell::args::boolean("enabled"),
        [](shell::AppHandle& app, StatePointer state, bool enabled) -> Task<ErrorOr<OrderedJson>> {
            co_return co_await netease_enable(app, std::move(state), enabled);
        }));
}

}
