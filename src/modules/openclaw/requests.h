#pragma once
// One request–reply exchange with the gateway: over the live connection with the caller's time-out, one
// reconnect after a broken connection, the command line `openclaw gateway call` where the WebSocket protocol
// cannot serve, and walks through alternative method names.

#include "modules/openclaw/connection.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::modules::openclaw {

shared::async::Task<ErrorOr<Json>> request_gateway(shell::AppHandle&, std::shared_ptr<OpenClawChatState>, std::string method, Json params,
    std::uint64_t timeout_ms);

using MethodAttempts = std::vector<std::pair<std::string, Json>>;
// The first attempt that succeeds; the next one only after an unknown-method kind of failure.
shared::async::Task<ErrorOr<Json>> request_with_method_fallback(shell::AppHandle&, std::shared_ptr<OpenClawChatState>, MethodAttempts attempts,
    std::uint64_t timeout_ms);

bool should_use_cli_gateway_fallback(std::string_view error);
// The same for a failed connect or request: a gateway that never sent its challenge or refused every protocol
// version goes through the command line; a connection that ended otherwise does not, unless a read error's own
// text says so; a failure without an end is judged by its text.
bool should_use_cli_gateway_fallback(GatewayFailure const&);
bool is_recoverable_gateway_error(std::string_view error);
// The same for a failed request: a connection that dropped or timed out may be reopened, one that was closed or
// sent a frame that is not JSON may not; a read error and a failure without an end are judged by their text.
bool is_recoverable_gateway_failure(GatewayFailure const&);
bool should_try_gateway_method_fallback(std::string_view error);

// "runId", "run_id", "idempotencyKey" or "id" of an object reply, the first non-blank text, trimmed.
std::optional<std::string> response_run_id(Json const& reply);
// "kestrin-desktop-{ms}-{pid}-{n}", n counting this process's keys, so two keys of one millisecond differ.
std::string generate_idempotency_key();

}
