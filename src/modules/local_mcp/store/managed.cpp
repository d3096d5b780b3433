#include "modules/local_mcp/store/managed.h"

#include "modules/local_mcp/store/state.h"
#include "shared/ids.h"
#include "shared/url.h"
#include "shell/app_handle.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace kestrin::modules::local_mcp::store {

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

std::vector<shared::json::Json> music_playback_tools(std::vector<shared::json::Json> const& tools)
{
    static constexpr std::string_view kPlaybackToolNames[] = { "stop", "pause", "resume", "play_song", "next_song", "play_track", "get_status", "search_song" };
    std::vector<shared::json::Json> kept;
    for (auto const& tool : tools) {
        auto const name = tool.is_object() ? tool.find("name") : tool.end();
        if (name == tool.end() || !name->is_string())
            continue;
        if (std::ranges::find(kPlaybackToolNames, name->get_ref<std::string const&>()) != std::end(kPlaybackToolNames))
            kept.push_back(tool);
    }
    return kept;
}

ErrorOr<PlaybackEnvironment> parse_playback_environment(shared::json::Json const& result)
{
    using shared::json::Json;
    auto const invalid = [] { return Error::from_message("Invalid NetEase Music environment response"); };
    if (!result.is_object())
        return invalid();
    if (auto const error = result.find("isError"); error != result.end() && *error == true)
        return invalid();

    std::optional<Json> payload;
    if (auto const structured = result.find("structuredContent"); structured != result.end()) {
        payload = *structured;
    } else if (auto const content = result.find("content"); content != result.end() && content->is_array()) {
        for (auto const& item : *content) {
            if (!item.is_object() || item.value("type", Json()) != "text")
                continue;
            auto const text = item.find("text");
            if (text == item.end() || !text->is_string())
                continue;
            // A text that is not JSON is skipped; the first that is decides, valid or not.
            if (auto parsed = shared::json::parse(text->get_ref<std::string const&>())) {
                payload = std::move(*parsed);
                break;
            }
        }
    }
    if (!payload || !payload->is_object())
        return invalid();
    if (payload->value("success", Json()) != true)
        return invalid();
    auto const environment = payload->find("environment");
    if (environment == payload->end() || !environment->is_object())
        return invalid();
    auto const mpv = environment->find("mpvAvailable");
    auto const cli = environment->find("neteaseCliInstalled");
    if (mpv == environment->end() || !mpv->is_boolean() || cli == environment->end() || !cli->is_boolean())
        return invalid();

    PlaybackEnvironment parsed;
    parsed.mpv_available = mpv->get<bool>();
    parsed.netease_cli_installed = cli->get<bool>();
    if (auto const auth = payload->find("auth"); auth != payload->end() && auth->is_object()) {
        if (auto const success = auth->find("success"); success != auth->end() && success->is_boolean())
            parsed.logged_in = success->get<bool>();
    }
    return parsed;
}

namespace {

// The probe's steps once the session is open; the caller closes the session whatever this returns.
shared::async::Task<ErrorOr<MusicProbe>> probe_open_session(remote::Upstream& session)
{
    CO_TRY_ASSIGN(auto tools, co_await remote::list_tools(session));
    bool const has_check = std::ranges::any_of(tools, [](shared::json::Json const& tool) {
        return tool.is_object() && tool.value("name", shared::json::Json()) == "check_environment";
    });
    if (!has_check)
        co_return Error::from_message("NetEase Music environment check is unavailable");
    CO_TRY_ASSIGN(auto result, co_await remote::call_tool(session, "check_environment", shared::json::Json::object()));
    CO_TRY_ASSIGN(auto playback, parse_playback_environment(result));
    co_return MusicProbe { music_playback_tools(tools), std::move(playback) };
}

}

shared::async::Task<ErrorOr<MusicProbe>> probe_music_endpoint(std::string endpoint, std::optional<std::string> token, remote::Settings settings)
{
    auto const url = shared::url::Url::parse(endpoint);
    if (!url)
        co_return Error::from_message("Invalid MCP endpoint URL");
    // Before any traffic: only a server on this computer may be probed.
    if (!remote::is_loopback_host(url->host()))
        co_return Error::from_message("NetEase Music requires a loopback MCP endpoint");
    CO_TRY_ASSIGN(auto session, co_await remote::initialize(std::move(endpoint), std::move(token), std::move(settings)));
    auto probe = co_await probe_open_session(session);
    co_await remote::close_session(session);
    co_return probe;
}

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
