#include "modules/local_mcp/managed.h"

#include "modules/local_mcp/state.h"
#include "shared/ids.h"
#include "shell/app_handle.h"

#include <algorithm>

namespace kestrin::modules::local_mcp::commands {

using shared::json::OrderedJson;

namespace {

Connection managed_connection(std::string name, Provider provider, bool enabled, std::vector<shared::json::Json> tools)
{
    Connection connection;
    connection.id = shared::ids::uuid_v4();
    connection.name = std::move(name);
    connection.enabled = enabled;
    connection.provider = provider;
    connection.tools = std::move(tools);
    return connection;
}

// Whether some connection of `provider` is switched on, read under the connection-list lock.
shared::async::Task<ErrorOr<bool>> managed_enabled(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state, Provider provider)
{
    auto guard = co_await state->connections_lock.lock();
    CO_TRY_ASSIGN(auto connections, read_connections(app, state->providers()));
    co_return std::ranges::any_of(connections, [provider](Connection const& connection) {
        return connection.provider == provider && connection.enabled;
    });
}

}

Connection update_managed_music(std::vector<Connection>& connections, bool enabled, Providers const& providers)
{
    if (enabled) {
        for (auto& connection : connections) {
            if (connection.provider == Provider::Http && effective_preset(connection) == ConnectionPreset::Netease)
                connection.enabled = false;
        }
    }
    for (auto& connection : connections) {
        if (connection.provider != Provider::NeteaseManaged)
            continue;
        connection.enabled = enabled;
        connection.tools = providers.netease_tool_definitions();
        return connection;
    }
    auto added = managed_connection("NetEase Cloud Music", Provider::NeteaseManaged, enabled, providers.netease_tool_definitions());
    added.preset = ConnectionPreset::Netease;
    connections.push_back(added);
    return added;
}

shared::async::Task<ErrorOr<OrderedJson>> managed_music_status(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state)
{
    bool installed = state->providers().netease_installed();
    CO_TRY_ASSIGN(auto enabled, co_await managed_enabled(app, state, Provider::NeteaseManaged));
    OrderedJson status;
    status["supported"] = true;
    status["installed"] = installed;
    status["enabled"] = enabled;
    co_return status;
}

void update_managed_codex(std::vector<Connection>& connections, bool enabled, Providers const& providers)
{
    for (auto& connection : connections) {
        if (connection.provider == Provider::CodexManaged) {
            connection.enabled = enabled;
            return;
        }
    }
    if (enabled)
        connections.push_back(managed_connection("Codex", Provider::CodexManaged, true, providers.codex_tool_definitions()));
}

shared::async::Task<ErrorOr<OrderedJson>> managed_codex_status(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state)
{
    CO_TRY_ASSIGN(auto root, codex_root(app));
    auto executable = state->providers().codex_executable(root);
    bool signed_in = false;
    if (executable)
        signed_in = co_await state->providers().codex_login_status(*executable);
    CO_TRY_ASSIGN(auto enabled, co_await managed_enabled(app, state, Provider::CodexManaged));
    OrderedJson status;
    status["installed"] = executable.has_value();
    status["signedIn"] = signed_in;
    status["enabled"] = enabled;
    co_return status;
}

// FIXME: placeholders until the NetEase server probe is written.
std::vector<shared::json::Json> music_playback_tools(std::vector<shared::json::Json> const&) { return {}; }

ErrorOr<PlaybackEnvironment> parse_playback_environment(shared::json::Json const&)
{
    return Error::from_message("Invalid NetEase Music environment response");
}

shared::async::Task<ErrorOr<MusicProbe>> probe_music_endpoint(std::string, std::optional<std::string>, upstream::Settings)
{
    co_return Error::from_message("NetEase Music environment check is unavailable");
}

}

namespace kestrin::modules::local_mcp {

shared::json::OrderedJson PlaybackEnvironment::to_json() const
{
    shared::json::OrderedJson view;
    view["mpvAvailable"] = mpv_available;
    view["neteaseCliInstalled"] = netease_cli_installed;
    view["loggedIn"] = logged_in ? shared::json::OrderedJson(*logged_in) : shared::json::OrderedJson();
    return view;
}

shared::json::OrderedJson MusicProbe::to_json() const
{
    shared::json::OrderedJson view;
    view["tools"] = tools;
    view["playback"] = playback.to_json();
    return view;
}

}
