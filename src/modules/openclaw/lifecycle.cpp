#include "modules/openclaw/lifecycle.h"

#include "modules/openclaw/handshake.h"
#include "modules/openclaw/matching.h"
#include "shared/text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kestrin::modules::openclaw {

namespace {

// Stores `connection` unless a live one was stored meanwhile, which then wins and `connection` is closed.
shared::async::Task<GatewayConnection> store_connection(std::shared_ptr<OpenClawChatState> state, GatewayConnection connection)
{
    auto guard = co_await state->mutex().lock();
    auto& slot = state->slot();
    if (slot && slot->is_alive()) {
        connection.close();
        co_return *slot;
    }
    if (slot) {
        slot->close();
        slot.reset();
    }
    slot = connection;
    co_return connection;
}

std::optional<std::string> first_text(Json const& value, std::initializer_list<char const*> members, std::initializer_list<char const*> pointers)
{
    for (auto member : members) {
        if (auto text = non_empty_member_text(value, member))
            return text;
    }
    for (auto pointer : pointers) {
        Json::json_pointer location(pointer);
        if (value.contains(location)) {
            if (auto text = value_as_non_empty_string(&value.at(location)))
                return text;
        }
    }
    return std::nullopt;
}
}

bool is_plain_argument_word(std::string_view text)
{
    if (text.empty() || text.front() == '-')
        return false;
    std::int32_t index = 0;
    auto length = static_cast<std::int32_t>(text.size());
    while (index < length) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<std::uint8_t const*>(text.data()), index, length, c);
        if (c < 0 || u_isUWhiteSpace(c) || u_iscntrl(c))
            return false;
    }
    return true;
}

bool is_gateway_unavailable_error(std::string_view error)
{
    auto lowered = shared::text::unicode_lower(error);
    return contains_any(lowered, { "connection refused", "actively refused", "os error 10061", " 10061", " refused", "cli probe", "gateway timeout",
                                     "timed out", "gateway starting", "retry shortly", "warming up", "abnormal closure", "no close frame",
                                     "closed before connect challenge", "closed before hello-ok" });
}

bool is_gateway_unavailable(GatewayFailure const& failure)
{
    if (failure.ended(ConnectionEnd::Closed) || failure.ended(ConnectionEnd::Dropped) || failure.ended(ConnectionEnd::TimedOut))
        return true;
    if (failure.ended(ConnectionEnd::Malformed))
        return false;
    return is_gateway_unavailable_error(failure.message);
}

bool error_requires_pairing(std::string_view error)
{
    return contains_any(shared::text::ascii_lower(error),
        { "pairing required", "pending approval", "scope upgrade", "role upgrade", "metadata upgrade", "not paired" });
}

bool requires_pairing(GatewayFailure const& failure)
{
    if (failure.end && !failure.ended(ConnectionEnd::Unsupported))
        return false;
    return error_requires_pairing(failure.message);
}

void collect_pairing_candidates(Json const& value, std::vector<PairingCandidate>& candidates)
{
    std::optional<std::string> request_id = value.is_object() ? non_empty_member_text(value, "requestId") : std::nullopt;
    if (!request_id)
        request_id = first_text(value, {}, { "/request/id", "/pending/requestId" });
    if (request_id) {
        candidates.push_back({ std::move(*request_id), first_text(value, { "deviceId" }, { "/device/id", "/request/deviceId", "/request/device/id" }),
            first_text(value, { "role" }, { "/request/role" }) });
    }
    if (value.is_array() || value.is_object()) {
        for (auto const& child : value)
            collect_pairing_candidates(child, candidates);
    }
}

std::optional<PairingCandidate> pairing_candidate_for(std::vector<PairingCandidate> const& candidates, std::string_view device_id)
{
    for (auto const& candidate : candidates) {
        if (candidate.device_id != device_id)
            continue;
        if (candidate.role && *candidate.role != "operator")
            continue;
        // The id becomes an argument word of `openclaw devices approve`.
        if (!is_plain_argument_word(candidate.request_id))
            continue;
        return candidate;
    }
    return std::nullopt;
}

ErrorOr<std::string> auto_approve_current_device_pairing(shell::AppHandle& app, GatewayHost const& host)
{
    auto identity = TRY(load_or_create_device_identity(host));
    emit_debug(app, "warn", "pairing", "Gateway requires pairing; searching pending requests for device " + identity.device_id);
    auto devices = TRY(run_openclaw_json(host, { "devices", "list", "--json" }));
    std::vector<PairingCandidate> candidates;
    collect_pairing_candidates(devices, candidates);
    auto candidate = pairing_candidate_for(candidates, identity.device_id);
    if (!candidate)
        return Error::from_message("Gateway requires pairing, but no pending request was found for device " + identity.device_id);
    emit_debug(app, "warn", "pairing", "Approving pending request " + candidate->request_id);
    auto output = TRY(run_openclaw_text(host, { "devices", "approve", candidate->request_id }));
    emit_debug(app, "info", "pairing", "Approved pending request " + candidate->request_id);
    return output;
}

shared::async::Task<ErrorOr<GatewayConnection, GatewayFailure>> ensure_gateway_connection(shell::AppHandle& app, std::shared_ptr<OpenClawChatState> state)
{
    std::optional<GatewayConnection> existing;
    {
        auto guard = co_await state->mutex().lock();
        existing = state->slot();
    }
    if (existing && existing->is_alive())
        co_return *existing;
    if (existing) {
        existing->close();
        auto guard = co_await state->mutex().lock();
        if (state->slot() && state->slot()->same_as(*existing))
            state->slot().reset();
        existing.reset();
    }

    auto host = state->host();
    auto connected = co_await connect_gateway(app, host);
    if (connected)
        co_return co_await store_connection(state, std::move(*connected));
    auto failure = std::move(connected).error();

    if (requires_pairing(failure)) {
        auto approve = [&app, host] { return auto_approve_current_device_pairing(app, host); };
        auto approval = co_await shared::async::spawn_blocking(std::move(approve));
        if (!approval) {
            auto text = failure.message + " " + approval.error().message;
            emit_status(app, { GatewayStatus::Error, text });
            co_return GatewayFailure(std::move(text));
        }
        emit_debug(app, "info", "pairing", "Pairing auto-approval completed: " + *approval);
        auto second = co_await connect_gateway(app, host);
        if (second)
            co_return co_await store_connection(state, std::move(*second));
        auto second_failure = std::move(second).error();
        emit_status(app, { GatewayStatus::Error, second_failure.message });
        co_return second_failure;
    }
    if (is_gateway_unavailable(failure))
        co_return failure;
    emit_status(app, { GatewayStatus::Error, failure.message });
    co_return failure;
}

shared::async::Task<void> disconnect_gateway(std::shared_ptr<OpenClawChatState> state)
{
    auto guard = co_await state->mutex().lock();
    if (auto& slot = state->slot()) {
        slot->close();
        slot.reset();
    }
}

shared::async::Task<ErrorOr<OpenClawChatGatewayStatus>> connect_command(shell::AppHandle& app, std::shared_ptr<OpenClawChatState> state)
{
    CO_TRY_ASSIGN(auto connection, co_await ensure_gateway_connection(app, state));
    co_return OpenClawChatGatewayStatus { connection.status().get(), "实时连接已建立" };
}

shared::async::Task<OpenClawChatGatewayStatus> disconnect_command(shell::AppHandle& app, std::shared_ptr<OpenClawChatState> state)
{
    co_await disconnect_gateway(state);
    OpenClawChatGatewayStatus status { GatewayStatus::Disconnected, "已断开实时连接" };
    emit_status(app, status);
    co_return status;
}

}
