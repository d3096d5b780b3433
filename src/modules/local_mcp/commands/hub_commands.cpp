#include "modules/local_mcp/commands/hub_commands.h"

#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/catalog/refresh.h"
#include "modules/local_mcp/catalog/tool_search.h"
#include "modules/local_mcp/catalog/view.h"
#include "modules/local_mcp/store/credentials.h"
#include "modules/local_mcp/store/managed.h"
#include "modules/local_mcp/store/state.h"
#include "shared/ids.h"
#include "shared/log.h"
#include "shared/text.h"

#include <algorithm>

namespace kestrin::modules::local_mcp::commands {

using catalog::connection_view;
using catalog::current_catalog;
using catalog::probe_endpoint;
using catalog::refresh_catalog;
using catalog::routing_status_for_connections;
using store::Connection;
using store::ConnectionPreset;
using store::Credential;
using store::LocalMcpState;
using store::Provider;
using store::apply_disabled_tools;
using store::bump_catalog_revision;
using store::credential;
using store::discard_pending_message;
using store::effective_preset;
using store::persist;
using store::prepare_endpoint;
using store::probe_music_endpoint;
using store::read_connections;
using store::remove_secret;
using store::set_secret;

namespace {

using shared::async::Task;
using shared::json::Json;
using shared::json::OrderedJson;

constexpr std::string_view kLogTarget = "kestrin_desktop_lib::modules::local_mcp::commands";
constexpr std::string_view kSendMessageTool = "request_send_message";

std::vector<Connection>::iterator find_connection(std::vector<Connection>& connections, std::string const& id)
{
    return std::ranges::find(connections, id, &Connection::id);
}

// The probe `local_mcp_add` runs before it takes any lock.
Task<ErrorOr<std::vector<Json>>> probe_new_connection(LocalMcpState const& state, std::string const& endpoint, std::optional<std::string> token,
    std::optional<ConnectionPreset> preset)
{
    if (preset != ConnectionPreset::Netease)
        co_return co_await probe_endpoint(endpoint, std::move(token), false, state.upstream_settings());
    CO_TRY_ASSIGN(auto music, co_await probe_music_endpoint(endpoint, std::move(token), state.upstream_settings()));
    auto const& playback = music.playback;
    if (!playback.mpv_available || !playback.netease_cli_installed || !playback.logged_in.value_or(false) || music.tools.empty())
        co_return Error::from_message("NetEase Music playback is not ready");
    co_return std::move(music.tools);
}

// Deletes the keychain entry of a removed connection. Nothing here may fail the removal: the list no longer
// names the entry, so a leftover is only worth a note.
Task<void> forget_credential(LocalMcpState const& state, Connection const& removed)
{
    if (!removed.has_token && removed.provider != Provider::Stdio && removed.stdio_env_keys.empty())
        co_return;
    auto entry = credential(state.keychain_handle(), removed.id);
    if (!entry)
        co_return;
    if (!co_await remove_secret(std::move(*entry)))
        shared::log::debug(kLogTarget, "A removed MCP connection still has a system credential");
}

}

Task<ErrorOr<OrderedJson>> list_connections(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state)
{
    auto guard = co_await state->connections_lock.lock();
    CO_TRY_ASSIGN(auto connections, read_connections(app, state->providers()));
    auto views = OrderedJson::array();
    for (auto const& connection : connections)
        views.push_back(connection_view(*state, connection));
    co_return views;
}

Task<ErrorOr<OrderedJson>> add_connection(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state, std::string name, std::string endpoint,
    std::optional<std::string> token, bool is_private, std::optional<ConnectionPreset> preset)
{
    auto trimmed_name = std::string(shared::text::trim(name));
    if (trimmed_name.empty())
        co_return Error::from_message("A connection name is required");
    auto trimmed_endpoint = std::string(shared::text::trim(endpoint));
    CO_TRY_ASSIGN(auto prepared, prepare_endpoint(trimmed_endpoint, token, is_private));
    CO_TRY_ASSIGN(auto tools, co_await probe_new_connection(*state, trimmed_endpoint, token, preset));

    Connection added;
    added.id = shared::ids::uuid_v4();
    added.name = std::move(trimmed_name);
    added.endpoint = std::move(prepared.endpoint);
    added.enabled = true;
    added.preset = preset;
    added.provider = Provider::Http;
    added.has_token = prepared.secret.has_value();
    added.private_endpoint = is_private;
    added.tools = std::move(tools);
    {
        auto guard = co_await state->connections_lock.lock();
        CO_TRY_ASSIGN(auto connections, read_connections(app, state->providers()));
        std::optional<Credential> stored_secret;
        if (prepared.secret) {
            CO_TRY_ASSIGN(auto entry, credential(state->keychain_handle(), added.id));
            if (!co_await set_secret(entry, *prepared.secret))
                co_return Error::from_message("Cannot save the MCP credentials");
            stored_secret = std::move(entry);
        }
        connections.push_back(added);
        if (auto written = persist(app, connections); !written) {
            // The list never names this id, so its secret would be an orphan.
            if (stored_secret)
                (void)co_await remove_secret(std::move(*stored_secret));
            co_return std::unexpected(std::move(written).error());
        }
    }
    state->changes.send();
    co_return connection_view(*state, added);
}

Task<ErrorOr<OrderedJson>> set_connection_enabled(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state, std::string id, bool enabled)
{
    Connection changed;
    {
        auto guard = co_await state->connections_lock.lock();
        CO_TRY_ASSIGN(auto connections, read_connections(app, state->providers()));
        auto found = find_connection(connections, id);
        if (found == connections.end())
            co_return Error::from_message("MCP connection no longer exists");
        if (found->provider == Provider::CodexManaged)
            co_return Error::from_message("Use the Codex card to change its status");
        if (found->provider == Provider::NeteaseManaged)
            co_return Error::from_message("Use the NetEase Cloud Music card to change its status");
        found->enabled = enabled;
        changed = *found;
        CO_TRY(persist(app, connections));
        if (!enabled)
            co_await discard_pending_message(*state, id);
    }
    if (changed.provider == Provider::Stdio) {
        if (enabled)
            state->supervisor.reset_backoff(id);
        else
            co_await state->supervisor.stop_connection(id);
    }
    state->changes.send();
    co_return connection_view(*state, changed);
}

Task<ErrorOr<OrderedJson>> set_disabled_tools(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state, std::string id,
    std::optional<std::vector<std::string>> disabled_tools)
{
    Connection changed;
    {
        auto guard = co_await state->connections_lock.lock();
        CO_TRY_ASSIGN(auto connections, read_connections(app, state->providers()));
        CO_TRY_ASSIGN(changed, apply_disabled_tools(connections, id, std::move(disabled_tools)));
        CO_TRY(persist(app, connections));
    }
    if (changed.provider == Provider::FeishuCli && !catalog::is_tool_enabled(effective_preset(changed), changed.disabled_tools, kSendMessageTool))
        co_await discard_pending_message(*state, id);
    co_await bump_catalog_revision(*state);
    co_return connection_view(*state, changed);
}

Task<ErrorOr<bool>> remove_connection(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state, std::string id)
{
    Connection removed;
    {
        auto guard = co_await state->connections_lock.lock();
        CO_TRY_ASSIGN(auto connections, read_connections(app, state->providers()));
        auto found = find_connection(connections, id);
        if (found == connections.end())
            co_return true;
        removed = std::move(*found);
        connections.erase(found);
        CO_TRY(persist(app, connections));
        co_await discard_pending_message(*state, id);
        if (removed.provider == Provider::CodexManaged)
            co_await state->providers().codex_clear_task_slot(*state);
        co_await forget_credential(*state, removed);
    }
    if (removed.provider == Provider::Stdio)
        co_await state->supervisor.stop_and_forget(id);
    state->changes.send();
    co_return true;
}

Task<ErrorOr<OrderedJson>> refresh_catalog_view(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state, std::optional<std::string> connection_id)
{
    CO_TRY_ASSIGN(auto refreshed, co_await refresh_catalog(app, state, std::move(connection_id)));
    co_return refreshed.into_view_with_state(*state);
}

Task<ErrorOr<OrderedJson>> routing_status(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state)
{
    std::vector<Connection> connections;
    {
        auto guard = co_await state->connections_lock.lock();
        CO_TRY_ASSIGN(connections, read_connections(app, state->providers()));
    }
    OrderedJson view;
    to_json(view, routing_status_for_connections(connections));
    co_return view;
}

Task<ErrorOr<std::string>> cloud_status(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state)
{
    auto list_guard = co_await state->connections_lock.lock();
    CO_TRY_ASSIGN(auto connections, read_connections(app, state->providers()));
    auto cloud_guard = co_await state->cloud.mutex.lock();
    auto const& cloud = state->cloud.value;
    auto const current = current_catalog(connections, cloud.revision);
    co_return std::string(cloud.receipt.status(state->now(), current.version));
}

}
