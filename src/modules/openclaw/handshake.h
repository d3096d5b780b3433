#pragma once
// The signed handshake that opens a gateway connection: protocol 4, then 3; the reader and writer of the live
// connection start once it has succeeded.

#include "modules/openclaw/connection.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::openclaw {

// Opens a connection, offering protocol 4 and then 3; the reader and writer run once it is returned.
shared::async::Task<ErrorOr<GatewayConnection, GatewayFailure>> connect_gateway(shell::AppHandle&, GatewayHost);

// True when the text names a protocol version the gateway refused.
bool is_protocol_mismatch_error(std::string_view error);
// Trimmed, ASCII capitals made small; an absent value gives "".
std::string normalize_device_metadata(std::optional<std::string_view>);

}
