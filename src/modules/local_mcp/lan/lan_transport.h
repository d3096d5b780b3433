#pragma once
// The tool hub's network side: the in-memory TLS identity, the two listeners' accept loops with their peer
// filter and connection limit, the serving of one connection (HTTP/1.1, over TLS with an idle time-out on the
// tool-call listener) and the helpers both endpoints share. Requests are routed by listener, not by path.

#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kestrin::modules::local_mcp::lan {

namespace asio = shared::async::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::uint16_t kCertificatePort = 18787;
inline constexpr std::uint16_t kRpcPort = 18788;
inline constexpr std::size_t kConnectionLimit = 16;
inline constexpr std::size_t kReadBufferBytes = 16384;
inline constexpr std::size_t kJsonResponseLimit = 524288;
// The multicast-DNS name in the leaf certificate; the robot checks the server name against it.
inline constexpr char kLocalHostName[] = "lumivox-desktop.local";
inline constexpr char kCaCommonName[] = "Lumivox Desktop Local MCP";

// Every time limit of the listeners and endpoints; tests shorten them.
struct Timing {
    std::chrono::milliseconds accept_backoff { 100 };
    std::chrono::milliseconds certificate_lifetime { 15'000 };
    std::chrono::milliseconds header_limit { 3'000 };
    std::chrono::milliseconds handshake_limit { 15'000 };
    std::chrono::milliseconds idle_timeout { 90'000 };
    std::chrono::milliseconds graceful_close { 2'000 };
    std::chrono::milliseconds request_limit { 15'000 };
    std::chrono::milliseconds key_fetch_limit { 1'000 };
};

struct TlsIdentity {
    std::string ca_pem;
    std::shared_ptr<asio::ssl::context> server; // TLS 1.3 and 1.2, the leaf alone as chain
};
// A new CA and leaf, both ECDSA P-256, made in memory. Errors: "Could not generate the local MCP TLS identity",
// "Could not configure local MCP TLS versions", "Could not configure local MCP TLS identity".
ErrorOr<TlsIdentity> tls_identity();

// Loopback, private and link-local IPv4 only.
bool is_lan(asio::ip::address const&);

// Exactly 64 lower-case hexadecimal digits → the 32 bytes they spell.
std::optional<std::array<std::uint8_t, 32>> decode_hex(std::string_view);

using Response = http::response<http::string_body>;
// A response with the status alone: empty body, no content type.
Response status_response(http::status);
// 200 with the compact JSON, or an empty 413 when that is over 524288 bytes.
Response json_response(shared::json::Json const&);

// One request as the handlers see it: its head, and its body read on demand.
struct IncomingRequest {
    http::verb method { http::verb::unknown };
    std::string target;
    http::fields headers;
    // Reads the whole body, refusing it as soon as it passes `limit` bytes (413); other failures give 400.
    std::function<shared::async::Task<std::variant<std::string, http::status>>(std::size_t limit)> read_body;

    // The target without its query part.
    std::string_view path() const;
};
// The body parsed as one JSON value of any type, or the status to answer with (413 or 400).
shared::async::Task<std::variant<shared::json::Json, http::status>> read_json_body(IncomingRequest&, std::size_t limit);

using Handler = std::function<shared::async::Task<Response>(IncomingRequest&)>;
// Completes when the hub reports a change; never without a subscription or once the sender is gone.
using ChangeSubscription = std::optional<shared::async::WatchReceiver>;
shared::async::Task<void> wait_for_change(ChangeSubscription);

// What one listener serves.
struct CertificateListener {
    Handler handler;
};
struct RpcListener {
    std::shared_ptr<asio::ssl::context> tls;
    Handler handler;
    ChangeSubscription changes;
};
using ListenerKind = std::variant<CertificateListener, RpcListener>;

using PeerFilter = std::function<bool(asio::ip::address const&)>;

// Serves one accepted connection to its end.
shared::async::Task<void> serve_connection(tcp::socket, ListenerKind, Timing);
// Accepts for ever: at most 16 connections served at once, others and refused peers closed without a byte.
shared::async::Task<void> accept_loop(tcp::acceptor, ListenerKind, Timing, PeerFilter = is_lan);

}
