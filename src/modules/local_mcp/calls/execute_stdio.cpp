#include "modules/local_mcp/calls/execute_paths.h"

#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/stdio/within.h"
#include "modules/local_mcp/store/state.h"
#include "modules/local_mcp/store/stdio_launch.h"

#include <algorithm>
#include <expected>

namespace kestrin::modules::local_mcp::calls {

using store::Connection;
using store::LocalMcpState;
using store::Provider;
using store::effective_preset;
using store::read_connections;
using store::verify_connection_stdio_launch;

namespace {

namespace asio = shared::async::asio;
using shared::json::Json;
using stdio::StdioRequestError;
using stdio::StdioSession;

constexpr std::string_view kStdioLabel = "stdio";
constexpr std::string_view kUnavailable = "desktop_mcp_unavailable";
constexpr std::string_view kOutcomeUnknown = "desktop_mcp_outcome_unknown";
constexpr int kMostAttempts = 2;

struct StdioFailure {
    std::string code;
    std::optional<std::string> detail;
};

using StdioAnswer = std::expected<Json, StdioFailure>;

std::unexpected<StdioFailure> failure(std::string_view code, std::optional<std::string> detail = std::nullopt)
{
    return std::unexpected(StdioFailure { std::string(code), std::move(detail) });
}

// What a call gives once its caller has stopped waiting for it; nobody reads it.
std::unexpected<StdioFailure> abandoned() { return failure(kOutcomeUnknown); }

// The errors of the launch check and the process layer are bare codes; a message that only repeats the code
// is no detail.
std::optional<std::string> detail_of(Error const& error)
{
    if (error.message.empty() || error.message == error.code)
        return std::nullopt;
    return error.message;
}

// The stored record of the connection when it still offers the tool as an enabled stdio connection.
std::optional<Connection> offering_connection(std::vector<Connection> const& connections, std::string const& id, std::string const& tool)
{
    auto found = std::ranges::find(connections, id, &Connection::id);
    if (found == connections.end() || !found->enabled || found->provider != Provider::Stdio)
        return std::nullopt;
    if (!catalog::is_tool_enabled(effective_preset(*found), found->disabled_tools, tool))
        return std::nullopt;
    return *found;
}

// A warm session is reused only for the launch just verified, while recently used and while its server runs.
bool still_usable(StdioSession& session, stdio::StdioLaunchSpec const& launch, stdio::SupervisorInner& inner)
{
    if (!session.launch().same_launch(launch))
        return false;
    if (inner.now() - session.last_used >= inner.config().idle_timeout)
        return false;
    return !session.child().try_has_exited();
}

shared::async::Task<StdioAnswer> run_stdio_call(std::shared_ptr<Connection const> connection, std::string tool, Json arguments,
    shell::AppHandle& app, std::shared_ptr<LocalMcpState> state)
{
    auto supervisor = state->supervisor;
    supervisor.ensure_reaper();
    auto inner = supervisor.shared_inner();
    auto const& id = connection->id;
    auto const deadline = std::chrono::steady_clock::now() + inner->config().call_budget;

    auto slot = inner->session_slot(id);
    auto slot_guard = co_await slot->lock.lock();
    if (co_await shared::async::cancelled())
        co_return abandoned();
    auto const generation = inner->current_generation(id);
    auto const generation_moved = [&] { return inner->current_generation(id) != generation; };

    std::optional<Connection> current;
    {
        auto list_guard = co_await state->connections_lock.lock();
        if (auto connections = read_connections(app, state->providers()))
            current = offering_connection(*connections, id, tool);
    }
    if (!current) {
        co_await inner->retire_session(id, *slot);
        co_return failure(kUnavailable);
    }
    // The keychain may be a D-Bus round trip away.
    auto launch = co_await shared::async::spawn_blocking(
        [keychain = state->keychain_handle(), record = std::move(*current)] { return verify_connection_stdio_launch(keychain, record); });
    // The caller may have given up while the keychain answered: nothing of the call may start after that.
    if (co_await shared::async::cancelled())
        co_return abandoned();
    if (!launch) {
        co_await inner->retire_session(id, *slot);
        co_return failure(launch.error().code, detail_of(launch.error()));
    }

    if (generation_moved()) {
        co_await inner->retire_session(id, *slot);
        co_return failure(kUnavailable);
    }
    if (slot->session && !still_usable(*slot->session, *launch, *inner))
        co_await inner->retire_session(id, *slot);
    bool warm = slot->session != nullptr;

    for (int attempt = 1;; ++attempt) {
        if (attempt > kMostAttempts)
            co_return failure(kOutcomeUnknown, inner->latest_stderr(id));
        if (co_await shared::async::cancelled())
            co_return abandoned();
        if (generation_moved()) {
            co_await inner->retire_session(id, *slot);
            co_return failure(kUnavailable);
        }

        if (!slot->session) {
            warm = false;
            if (auto backoff = inner->check_backoff(id))
                co_return failure("stdio_crash_backoff", std::move(backoff->latest_stderr));
            auto left = stdio::remaining_budget(deadline);
            if (!left)
                co_return failure("stdio_handshake_timeout", inner->record_handshake_failure(id, generation));
            auto executor = co_await asio::this_coro::executor;
            auto started = co_await stdio::within(stdio::start_session(executor, *launch, inner->stderr_ring(id),
                                               stdio::SessionRegistration { inner, id, generation }),
                *left);
            // A start cut short because the caller gave up says nothing against the server: no failure is counted.
            if ((!started || !*started) && co_await shared::async::cancelled())
                co_return abandoned();
            if (!started)
                co_return failure("stdio_handshake_timeout", inner->record_handshake_failure(id, generation));
            if (!*started) {
                auto const& error = started->error();
                // The connection was stopped while its server started: nothing of that start counts.
                if (error.code == kUnavailable)
                    co_return failure(kUnavailable);
                co_return failure(error.code, inner->record_handshake_failure(id, generation));
            }
            auto session = std::move(**started);
            if (!inner->record_handshake_success_if_gen(id, generation, session->child().registration(), session->child().killer())) {
                co_await session->shutdown();
                co_return failure(kUnavailable);
            }
            slot->session = std::move(session);
        }

        // A started server stays warm for the next call; the tool does not run for a caller that is gone.
        if (co_await shared::async::cancelled())
            co_return abandoned();
        auto left = stdio::remaining_budget(deadline);
        if (!left) {
            co_await inner->retire_session(id, *slot);
            if (generation_moved())
                co_return failure(kUnavailable);
            co_return failure(kOutcomeUnknown, inner->latest_stderr(id));
        }
        auto answer = co_await stdio::within(slot->session->call_tool(tool, arguments), *left);

        bool const answered = answer && (answer->has_value() || answer->error().kind == StdioRequestError::Kind::Rpc);
        if (answered) {
            // An answer that belongs to an older configuration is not passed on.
            if (generation_moved()) {
                co_await inner->retire_session(id, *slot);
                co_return failure(kUnavailable);
            }
            slot->session->last_used = inner->now();
            if (answer->has_value())
                co_return std::move(**answer);
            co_return failure("stdio_rpc_error", std::move(answer->error().text));
        }

        // A reused server that stopped reading got nothing of this request: one new server may take it.
        bool const nothing_sent = answer && answer->error().kind == StdioRequestError::Kind::Io;
        co_await inner->retire_session(id, *slot);
        if (nothing_sent && warm && attempt == 1)
            continue;
        if (generation_moved())
            co_return failure(kUnavailable);
        co_return failure(kOutcomeUnknown, inner->latest_stderr(id));
    }
}

}

shared::async::Task<InvokeOutcome> execute_stdio_tool(std::shared_ptr<Connection const> connection, std::string tool_name, Json arguments,
    shell::AppHandle* app, std::shared_ptr<LocalMcpState> state)
{
    if (!app || !state)
        co_return InvokeOutcome::err(std::string(kStdioLabel), std::move(tool_name), std::string(kUnavailable), std::nullopt,
            "desktop state unavailable");
    auto answer = co_await run_stdio_call(std::move(connection), tool_name, std::move(arguments), *app, std::move(state));
    if (answer)
        co_return upstream_result_outcome(std::string(kStdioLabel), std::move(tool_name), std::move(*answer));
    auto& [code, detail] = answer.error();
    auto reason = detail.value_or(code);
    co_return InvokeOutcome::err(std::string(kStdioLabel), std::move(tool_name), std::move(code), std::move(detail), std::move(reason));
}

}
