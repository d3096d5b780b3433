#include "modules/openclaw/requests.h"

#include "modules/openclaw/handshake.h"
#include "modules/openclaw/matching.h"
#include "modules/openclaw/lifecycle.h"
#include "shared/blocking.h"
#include "shared/ids.h"
#include "shared/text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <unistd.h>

namespace kestrin::modules::openclaw {

namespace {

shared::async::Task<ErrorOr<Json>> through_command_line(GatewayHost host, std::string method, Json params, std::uint64_t timeout_ms)
{
    auto call = [host = std::move(host), method = std::move(method), params = std::move(params), timeout_ms] {
        return run_gateway_call_cli(host, method, params, timeout_ms);
    };
    co_return co_await shared::async::spawn_blocking_or_message(std::move(call), "Failed to join Gateway CLI fallback task: ");
}

// One attempt over the live connection.
shared::async::Task<ErrorOr<Json, GatewayFailure>> send_once(GatewayConnection connection, std::string method, Json params, std::uint64_t timeout_ms)
{
    using namespace asio::experimental::awaitable_operators;
    if (!connection.is_alive())
        co_return GatewayFailure("Gateway 实时连接尚未就绪。");
    auto id = shared::ids::uuid_v4();
    Json frame { { "type", "req" }, { "id", id }, { "method", method }, { "params", std::move(params) } };
    auto executor = co_await asio::this_coro::executor;
    auto slot = std::make_shared<ReplySlot>(executor, 1);
    // A map the ending reader has closed answers the slot at once; the frame then stays unsent.
    if (connection.pending().insert(id, slot) && !connection.send_text(shared::json::dump_compact(frame))) {
        connection.pending().take(id);
        co_return GatewayFailure("Gateway 实时连接发送失败。");
    }
    shared::async::Timer timer(executor);
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    auto outcome = co_await (slot->async_receive(shared::async::use_tuple) || timer.async_wait(shared::async::use_tuple));
    if (outcome.index() == 1) {
        // A reply that comes later finds no entry and is dropped.
        connection.pending().take(id);
        co_return GatewayFailure("Gateway 请求超时: " + method);
    }
    auto [error, reply] = std::get<0>(std::move(outcome));
    if (error)
        co_return GatewayFailure("Gateway 请求已取消: " + method);
    if (!reply.ok)
        co_return GatewayFailure(std::move(reply.error), reply.end.transform([](ConnectionEnd end) { return EndReason { ConnectionStep::Live, end }; }));
    co_return std::move(reply.value);
}

}

shared::async::Task<ErrorOr<Json>> request_gateway(shell::AppHandle& app, std::shared_ptr<OpenClawChatState> state, std::string method, Json params,
    std::uint64_t timeout_ms)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connection = co_await ensure_gateway_connection(app, state);
        if (!connection) {
            auto failure = std::move(connection).error();
            if (!should_use_cli_gateway_fallback(failure))
                co_return Error::from_message(std::move(failure.message));
            emit_debug(app, "warn", "gateway", fmt::format("Using OpenClaw CLI Gateway compatibility bridge for {}: {}", method, failure.message));
            co_return co_await through_command_line(state->host(), method, params, timeout_ms);
        }
        auto reply = co_await send_once(std::move(*connection), method, params, timeout_ms);
        if (reply)
            co_return std::move(*reply);
        auto failure = std::move(reply).error();
        auto& error = failure.message;
        if (should_use_cli_gateway_fallback(failure)) {
            emit_debug(app, "warn", "gateway", fmt::format("Gateway protocol request failed, using CLI bridge for {}: {}", method, error));
            co_return co_await through_command_line(state->host(), method, params, timeout_ms);
        }
        if (attempt == 0 && is_recoverable_gateway_failure(failure)) {
            co_await disconnect_gateway(state);
            continue;
        }
        co_return Error::from_message(std::move(error));
    }
    co_return Error::from_message("Gateway request failed");
}

shared::async::Task<ErrorOr<Json>> request_with_method_fallback(shell::AppHandle& app, std::shared_ptr<OpenClawChatState> state,
    MethodAttempts attempts, std::uint64_t timeout_ms)
{
    if (attempts.empty())
        co_return Error::from_message("Gateway request failed without any compatible method.");
    std::vector<std::string> failures;
    for (auto& [method, params] : attempts) {
        auto reply = co_await request_gateway(app, state, method, params, timeout_ms);
        if (reply)
            co_return reply;
        auto error = std::move(reply).error().message;
        if (!should_try_gateway_method_fallback(error))
            co_return Error::from_message(std::move(error));
        failures.push_back(fmt::format("{}: {}", method, error));
    }
    co_return Error::from_message(fmt::format("Gateway compatibility attempts failed: {}", fmt::join(failures, " | ")));
}

bool should_use_cli_gateway_fallback(std::string_view error)
{
    if (contains_any(shared::text::ascii_lower(error), { "unsupported openclaw gateway protocol", "gateway connect challenge timed out" }))
        return true;
    return is_protocol_mismatch_error(error);
}

bool should_use_cli_gateway_fallback(GatewayFailure const& failure)
{
    if (failure.end == EndReason { ConnectionStep::Challenge, ConnectionEnd::TimedOut } || failure.ended(ConnectionEnd::Unsupported))
        return true;
    if (failure.end && !failure.ended(ConnectionEnd::ReadFailed))
        return false;
    return should_use_cli_gateway_fallback(failure.message);
}

bool is_recoverable_gateway_error(std::string_view error)
{
    return contains_any(shared::text::unicode_lower(error), { "not connected", "connection", "closed", "timed out" });
}

bool is_recoverable_gateway_failure(GatewayFailure const& failure)
{
    if (failure.ended(ConnectionEnd::Dropped) || failure.ended(ConnectionEnd::TimedOut))
        return true;
    if (failure.ended(ConnectionEnd::Closed) || failure.ended(ConnectionEnd::Malformed))
        return false;
    return is_recoverable_gateway_error(failure.message);
}

bool should_try_gateway_method_fallback(std::string_view error)
{
    return contains_any(shared::text::ascii_lower(error), { "unknown method", "method not found", "unsupported method", "invalid request",
                                                              "invalid chat.", "invalid sessions.", "timed out", "超时" });
}

std::optional<std::string> response_run_id(Json const& reply)
{
    if (!reply.is_object())
        return std::nullopt;
    for (auto member : { "runId", "run_id", "idempotencyKey", "id" }) {
        if (auto text = non_empty_member_text(reply, member))
            return text;
    }
    return std::nullopt;
}

std::string generate_idempotency_key()
{
    static std::atomic<std::uint64_t> counter { 0 };
    return fmt::format("kestrin-desktop-{}-{}-{}", current_time_millis(), ::getpid(), counter++);
}

}
