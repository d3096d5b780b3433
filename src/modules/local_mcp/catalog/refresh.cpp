#include "modules/local_mcp/catalog/refresh.h"

#include "modules/local_mcp/stdio/probe.h"
#include "modules/local_mcp/stdio/session.h"
#include "modules/local_mcp/stdio/supervisor.h"
#include "modules/local_mcp/stdio/within.h"
#include "modules/local_mcp/store/credentials.h"
#include "modules/local_mcp/store/managed.h"
#include "modules/local_mcp/store/state.h"
#include "modules/local_mcp/store/stdio_launch.h"

#include <algorithm>

namespace kestrin::modules::local_mcp::catalog {

using store::Connection;
using store::ConnectionPreset;
using store::LocalMcpState;
using store::Provider;
using store::bump_catalog_revision;
using store::connection_endpoint;
using store::effective_preset;
using store::music_playback_tools;
using store::persist;
using store::read_connections;
using store::verify_connection_stdio_launch;

namespace {

using shared::json::Json;
using Tools = std::vector<Json>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnavailable = "desktop_mcp_unavailable";
constexpr std::string_view kRefreshTimeout = "stdio_refresh_timeout";
constexpr std::string_view kListChanged = "MCP configuration changed during refresh";
constexpr std::string_view kConnectionGone = "MCP connection no longer exists";

Error failure(std::string_view text) { return Error::from_message(std::string(text)); }

// The code of a stdio error (launch and session errors carry it as both code and message).
std::string_view code_of(Error const& error) { return error.code.empty() ? error.message : error.code; }

// The connection as the file holds it now, read under the connection-list lock; nothing when it is gone.
shared::async::Task<ErrorOr<std::optional<Connection>>> read_current(shell::AppHandle& app, LocalMcpState& state, std::string const& id)
{
    auto guard = co_await state.connections_lock.lock();
    CO_TRY_ASSIGN(auto connections, read_connections(app, state.providers()));
    for (auto& connection : connections) {
        if (connection.id == id)
            co_return std::optional<Connection>(std::move(connection));
    }
    co_return std::optional<Connection> {};
}

// The stored launch checked against its keychain secret, on the blocking pool.
shared::async::Task<ErrorOr<stdio::StdioLaunchSpec>> verified_launch(LocalMcpState& state, Connection record)
{
    co_return co_await shared::async::spawn_blocking(
        [keychain = state.keychain_handle(), record = std::move(record)] { return verify_connection_stdio_launch(keychain, record); });
}

shared::async::Task<ErrorOr<Tools>> refresh_http(LocalMcpState& state, Connection const& connection)
{
    // The keychain may be a D-Bus round trip away.
    CO_TRY_ASSIGN(auto endpoint,
        co_await shared::async::spawn_blocking([keychain = state.keychain_handle(), &connection] { return connection_endpoint(keychain, connection); }));
    co_return co_await list_http_tools(std::move(endpoint.url), std::move(endpoint.token), state.upstream_settings());
}

// Replaces the connection's warm session with a freshly started one and lists its tools on it. The slot stays
// locked throughout, so the connection's tool calls wait; the budget runs from before the wait for the slot.
shared::async::Task<ErrorOr<Tools>> refresh_enabled_stdio(shell::AppHandle& app, LocalMcpState& state, std::string const& id)
{
    auto supervisor = state.supervisor;
    auto& inner = supervisor.inner();
    supervisor.ensure_reaper();
    auto const deadline = Clock::now() + inner.config().refresh_budget;

    auto slot = inner.session_slot(id);
    auto slot_guard = co_await slot->lock.lock();
    auto const generation = inner.current_generation(id);

    co_await inner.retire_session(id, *slot);

    CO_TRY_ASSIGN(auto record, co_await read_current(app, state, id));
    if (!record)
        co_return failure(kUnavailable);
    CO_TRY_ASSIGN(auto launch, co_await verified_launch(state, std::move(*record)));
    if (inner.current_generation(id) != generation)
        co_return failure(kUnavailable);

    auto ring = inner.stderr_ring(id);
    auto left = stdio::remaining_budget(deadline);
    if (!left)
        co_return failure(kRefreshTimeout);
    auto started = co_await stdio::within(
        stdio::start_session(inner.executor(), std::move(launch), ring, stdio::SessionRegistration { supervisor.shared_inner(), id, generation }),
        *left);
    if (!started) {
        inner.record_handshake_failure(id, generation);
        co_return failure(kRefreshTimeout);
    }
    if (!*started) {
        auto const& error = started->error();
        if (code_of(error) == kUnavailable)
            co_return failure(kUnavailable);
        inner.record_handshake_failure(id, generation);
        co_return failure(stdio::format_probe_error(code_of(error), *ring));
    }
    auto session = std::move(**started);
    auto const registration = session->child().registration();
    if (!inner.record_handshake_success_if_gen(id, generation, registration, session->child().killer())) {
        co_await session->shutdown();
        co_return failure(kUnavailable);
    }

    // From here on the session is registered: a failure unregisters it before closing it.
    auto discard = [&](std::string text) -> shared::async::Task<ErrorOr<Tools>> {
        inner.clear_active_killer_if_matching(id, registration);
        co_await session->shutdown();
        co_return failure(text);
    };
    left = stdio::remaining_budget(deadline);
    if (!left)
        co_return co_await discard(std::string(kRefreshTimeout));
    auto listed = co_await stdio::within(session->list_tools(), *left);
    if (!listed)
        co_return co_await discard(std::string(kRefreshTimeout));
    if (!*listed)
        co_return co_await discard(stdio::format_probe_error(code_of(listed->error()), *ring));
    if (inner.current_generation(id) != generation)
        co_return co_await discard(std::string(kUnavailable));
    session->last_used = inner.now();
    slot->session = std::move(session);
    co_return std::move(**listed);
}

// A disabled connection is only tried out: its server is started, listed and stopped again, outside the
// supervisor.
shared::async::Task<ErrorOr<Tools>> refresh_disabled_stdio(shell::AppHandle& app, LocalMcpState& state, std::string const& id)
{
    CO_TRY_ASSIGN(auto record, co_await read_current(app, state, id));
    if (!record)
        co_return failure(kConnectionGone);
    CO_TRY_ASSIGN(auto launch, co_await verified_launch(state, std::move(*record)));
    co_return co_await stdio::probe_server(std::move(launch), state.supervisor.inner().config().refresh_budget);
}

shared::async::Task<ErrorOr<Tools>> refresh_one(shell::AppHandle& app, LocalMcpState& state, Connection const& connection)
{
    if (connection.provider == Provider::Http)
        co_return co_await refresh_http(state, connection);
    state.supervisor.reset_backoff(connection.id);
    if (connection.enabled)
        co_return co_await refresh_enabled_stdio(app, state, connection.id);
    co_return co_await refresh_disabled_stdio(app, state, connection.id);
}

bool is_candidate(Connection const& connection) { return connection.provider == Provider::Http || connection.provider == Provider::Stdio; }

}

shared::async::Task<ErrorOr<CatalogRefreshResult>> refresh_catalog(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state,
    std::optional<std::string> connection_id)
{
    std::vector<Connection> snapshot;
    {
        auto guard = co_await state->connections_lock.lock();
        CO_TRY_ASSIGN(snapshot, read_connections(app, state->providers()));
    }
    auto working = snapshot;
    std::vector<RefreshFailure> failures;

    for (auto& connection : working) {
        if (!is_candidate(connection))
            continue;
        if (connection_id ? connection.id != *connection_id : !connection.enabled)
            continue;
        auto tools = co_await refresh_one(app, *state, connection);
        if (!tools) {
            failures.push_back(RefreshFailure { connection.id, connection.name, tools.error().message });
            continue;
        }
        if (effective_preset(connection) == ConnectionPreset::Netease)
            connection.tools = music_playback_tools(*tools);
        else
            connection.tools = std::move(*tools);
    }

    std::vector<std::string> removed;
    std::vector<std::string> disabled;
    {
        auto guard = co_await state->connections_lock.lock();
        CO_TRY_ASSIGN(auto current, read_connections(app, state->providers()));
        if (current == snapshot) {
            if (working != snapshot)
                CO_TRY(persist(app, working));
            guard.release();
            co_await bump_catalog_revision(*state);
            co_return CatalogRefreshResult { std::move(working), std::move(failures) };
        }
        for (auto const& connection : snapshot) {
            if (connection.provider != Provider::Stdio)
                continue;
            auto now = std::ranges::find(current, connection.id, &Connection::id);
            if (now == current.end())
                removed.push_back(connection.id);
            else if (!now->enabled)
                disabled.push_back(connection.id);
        }
    }
    // Servers that the run may have started for connections that are gone or switched off meanwhile.
    for (auto const& id : removed)
        co_await state->supervisor.stop_and_forget(id);
    for (auto const& id : disabled)
        co_await state->supervisor.stop_connection(id);
    co_return failure(kListChanged);
}

}
