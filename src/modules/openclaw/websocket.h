#pragma once
// What the handshake (handshake.cpp) and the live connection's tasks (connection.cpp) share: the Beast WebSocket,
// how a message becomes a frame, how a read error is told, and the start of the reader and writer. Private to this
// folder, so Beast stays out of the headers the commands include.

#include "modules/openclaw/connection.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::openclaw {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Socket = websocket::stream<beast::tcp_stream>;

// Offered in this order; the text of an unsupported protocol lists them.
inline constexpr std::array<int, 2> kGatewayProtocols { 4, 3 };
inline constexpr std::size_t kGatewayMessageMax = 16 * 1024 * 1024;
inline constexpr std::size_t kGatewayFrameNestingLimit = 512;

// A text message, or a binary one that is valid UTF-8; nothing for anything else.
std::optional<std::string> message_to_text(Socket const&, beast::flat_buffer const&);

// A gateway frame parsed with the nesting limit; the error is the parser's message without the JSON library's
// exception id.
ErrorOr<Json> parse_gateway_frame(std::string_view text);

// How a failed read ended the connection: a close frame, a transport that went away, or another read error.
ConnectionEnd read_end(boost::system::error_code);
// The client's text for a failed read.
std::string read_error_text(boost::system::error_code);

// Marks the connection "connected", announces it, starts its writer and reader on `strand` and returns its handle.
GatewayConnection start_gateway_tasks(shell::AppHandle&, std::shared_ptr<Socket>, asio::any_io_executor strand, std::shared_ptr<StatusSlot>);

}
