#include "modules/openclaw/handshake.h"

#include "config/application_config.h"
#include "modules/openclaw/matching.h"
#include "modules/openclaw/websocket.h"
#include "shared/crypto.h"
#include "shared/ids.h"
#include "shared/platform.h"
#include "shared/socket.h"
#include "shared/text.h"
#include "shell/app_handle.h"

#include <boost/asio/strand.hpp>
#include <charconv>
#include <fmt/format.h>

namespace kestrin::modules::openclaw {

using tcp = asio::ip::tcp;
using shared::async::use_tuple;

namespace {

constexpr std::string_view kClientId = "openclaw-control-ui";
constexpr std::string_view kClientMode = "webchat";
constexpr std::string_view kRole = "operator";

std::string user_agent() { return fmt::format("Kestrin Desktop/{} (WebKitGTK)", config::kVersion); }

void emit_gateway_debug(shell::AppHandle& app, std::string_view message) { emit_debug(app, "info", "gateway", message); }

struct Endpoint {
    tcp::endpoint address;
    std::string host; // "127.0.0.1:<port>", the upgrade request's Host
};

ErrorOr<Endpoint> endpoint_of(std::string_view ws_url)
{
    constexpr std::string_view kScheme = "ws://";
    if (!ws_url.starts_with(kScheme))
        return Error::from_message("unsupported URL scheme");
    auto authority = ws_url.substr(kScheme.size());
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos)
        return Error::from_message("URL without a port");
    std::uint16_t port = 0;
    auto port_text = authority.substr(colon + 1);
    auto [end, failure] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    boost::system::error_code address_error;
    auto address = asio::ip::make_address(std::string(authority.substr(0, colon)), address_error);
    if (failure != std::errc {} || end != port_text.data() + port_text.size() || address_error)
        return Error::from_message("invalid URL authority");
    return Endpoint { tcp::endpoint(address, port), std::string(authority) };
}

// The stream's expiry closes the socket; the WebSocket layer above reports that as an aborted operation. Nothing
// else cancels an operation during the handshake.
bool is_expiry(boost::system::error_code error)
{
    return error == beast::error::timeout || error == asio::error::operation_aborted;
}

// The next JSON frame, each message under its own limit; messages without text are skipped.
shared::async::Task<ErrorOr<Json, GatewayFailure>> next_frame(Socket& socket, std::chrono::milliseconds limit, ConnectionStep step)
{
    for (;;) {
        beast::flat_buffer buffer;
        beast::get_lowest_layer(socket).expires_after(limit);
        auto [error, size] = co_await socket.async_read(buffer, use_tuple);
        if (is_expiry(error))
            co_return GatewayFailure({ step, ConnectionEnd::TimedOut }, {});
        if (error)
            co_return GatewayFailure({ step, read_end(error) }, read_error_text(error));
        auto text = message_to_text(socket, buffer);
        if (!text)
            continue;
        auto frame = parse_gateway_frame(*text);
        if (!frame)
            co_return GatewayFailure({ step, ConnectionEnd::Malformed }, frame.error().message);
        co_return std::move(*frame);
    }
}

// The signed text of a connect request.
std::string connect_signature_text(std::string_view device_id, std::uint64_t signed_at_ms, std::optional<std::string> const& token,
    std::string_view nonce)
{
    return fmt::format("v3|{}|{}|{}|{}|operator.read,operator.write|{}|{}|{}|{}|{}", device_id, kClientId, kClientMode, kRole, signed_at_ms,
        token.value_or(""), nonce, normalize_device_metadata(shared::platform::kName), normalize_device_metadata(std::nullopt));
}

// The connect request frame for one protocol version.
ErrorOr<Json> build_connect_frame(shell::AppHandle& app, GatewayHost const& host, std::string const& request_id,
    std::optional<std::string> const& token, std::string const& nonce, int protocol)
{
    emit_debug(app, "info", "identity", "Loading local Kestrin Desktop device identity");
    auto identity = TRY(load_or_create_device_identity(host));
    emit_debug(app, "info", "identity", "Using device identity " + identity.device_id);
    auto signed_at = current_time_millis();
    std::optional<std::string> frame_token;
    if (token)
        frame_token = shared::text::trimmed_or_none(*token);
    auto signature = TRY(sign_with_identity(identity, connect_signature_text(identity.device_id, signed_at, frame_token, nonce)));

    auto as_text = [](auto const& bytes) { return std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()); };
    Json params {
        { "minProtocol", protocol },
        { "maxProtocol", protocol },
        { "client", { { "id", kClientId }, { "version", config::kVersion }, { "platform", shared::platform::kName }, { "mode", kClientMode } } },
        { "role", kRole },
        { "scopes", { "operator.read", "operator.write" } },
        { "caps", { "tool-events" } },
        { "locale", "zh-CN" },
        { "userAgent", user_agent() },
        { "device",
            { { "id", identity.device_id }, { "publicKey", shared::crypto::base64url_encode(as_text(identity.public_key)) },
                { "signature", shared::crypto::base64url_encode(as_text(signature)) }, { "signedAt", signed_at }, { "nonce", nonce } } },
    };
    if (frame_token)
        params["auth"] = { { "token", *frame_token } };
    return Json { { "type", "req" }, { "id", request_id }, { "method", "connect" }, { "params", std::move(params) } };
}

// One handshake with one protocol version.
shared::async::Task<ErrorOr<GatewayConnection, GatewayFailure>> connect_once(shell::AppHandle& app, GatewayHost host, int protocol)
{
    auto status = std::make_shared<StatusSlot>(GatewayStatus::Connecting);
    emit_status(app, { GatewayStatus::Connecting, "正在建立 Gateway 实时连接" });
    auto resolve = [host] { return resolve_gateway_connection_info(host); };
    auto info = co_await shared::async::spawn_blocking(std::move(resolve));
    if (!info)
        co_return GatewayFailure(std::move(info).error().message);
    emit_gateway_debug(app, fmt::format("Opening Gateway websocket to {} with protocol {} (token: {})", info->ws_url, protocol,
        info->token ? "present" : "absent"));

    auto endpoint = endpoint_of(info->ws_url);
    if (!endpoint)
        co_return GatewayFailure("Failed to build Gateway request: " + endpoint.error().message);
    if (info->origin.find_first_of("\r\n") != std::string::npos)
        co_return GatewayFailure("Invalid Gateway origin header: line break in header value");

    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::any_io_executor(asio::make_strand(executor));
    auto socket = std::make_shared<Socket>(strand);
    socket->read_message_max(kGatewayMessageMax);
    socket->set_option(websocket::stream_base::decorator([origin = info->origin](websocket::request_type& request) {
        request.set(beast::http::field::origin, origin);
    }));
    auto& tcp_stream = beast::get_lowest_layer(*socket);
    tcp_stream.expires_after(host.timings.open_limit);
    boost::system::error_code connect_error = shared::socket::open(tcp_stream.socket(), endpoint->address.protocol());
    if (!connect_error)
        std::tie(connect_error) = co_await tcp_stream.async_connect(endpoint->address, use_tuple);
    if (!connect_error)
        std::tie(connect_error) = co_await socket->async_handshake(endpoint->host, "/", use_tuple);
    if (is_expiry(connect_error))
        co_return GatewayFailure({ ConnectionStep::Open, ConnectionEnd::TimedOut }, {});
    if (connect_error)
        co_return GatewayFailure("Failed to connect to Gateway WebSocket: " + connect_error.message());
    emit_gateway_debug(app, "Gateway websocket connected");

    std::string nonce;
    for (;;) {
        CO_TRY_ASSIGN(auto frame, co_await next_frame(*socket, host.timings.message_limit, ConnectionStep::Challenge));
        bool is_challenge = frame.is_object() && frame.value("type", Json()) == "event" && frame.value("event", Json()) == "connect.challenge";
        if (!is_challenge)
            continue;
        Json::json_pointer pointer("/payload/nonce");
        auto found = frame.contains(pointer) ? value_as_non_empty_string(&frame.at(pointer)) : std::nullopt;
        if (!found)
            co_return GatewayFailure("Gateway connect challenge missing nonce.");
        nonce = std::move(*found);
        break;
    }
    emit_gateway_debug(app, "Received Gateway connect challenge");

    auto request_id = shared::ids::uuid_v4();
    auto build = [&app, host, request_id, token = info->token, nonce, protocol] {
        return build_connect_frame(app, host, request_id, token, nonce, protocol);
    };
    auto frame = co_await shared::async::spawn_blocking(std::move(build));
    if (!frame)
        co_return GatewayFailure(std::move(frame).error().message);
    auto frame_text = shared::json::dump_compact(*frame);
    socket->text(true);
    tcp_stream.expires_after(host.timings.message_limit);
    auto [send_error, sent] = co_await socket->async_write(asio::buffer(frame_text), use_tuple);
    if (send_error)
        co_return GatewayFailure("Failed to send Gateway connect frame: " + send_error.message());
    emit_gateway_debug(app, "Gateway connect frame sent");

    for (;;) {
        CO_TRY_ASSIGN(auto answer, co_await next_frame(*socket, host.timings.message_limit, ConnectionStep::Hello));
        if (!answer.is_object() || answer.value("type", Json()) != "res" || answer.value("id", Json()) != request_id)
            continue;
        auto ok = answer.find("ok");
        if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
            Json::json_pointer type("/payload/type");
            if (!answer.contains(type) || answer.at(type) != "hello-ok")
                co_return GatewayFailure("Gateway connect did not return hello-ok.");
            break;
        }
        Json::json_pointer message("/error/message");
        if (answer.contains(message) && answer.at(message).is_string())
            co_return GatewayFailure(answer.at(message).get<std::string>());
        co_return GatewayFailure("Gateway connect failed");
    }
    emit_gateway_debug(app, "Gateway hello-ok received");
    tcp_stream.expires_never();

    co_return start_gateway_tasks(app, std::move(socket), std::move(strand), std::move(status));
}

}

bool is_protocol_mismatch_error(std::string_view error)
{
    auto lowered = shared::text::ascii_lower(error);
    if (contains_any(lowered, { "protocol mismatch", "unsupported openclaw gateway protocol", "unsupported gateway protocol", "minprotocol", "maxprotocol" }))
        return true;
    return contains_any(lowered, { "expected" }) && contains_any(lowered, { "protocol" });
}

std::string normalize_device_metadata(std::optional<std::string_view> value)
{
    if (!value)
        return {};
    return shared::text::ascii_lower(shared::text::trim(*value));
}

shared::async::Task<ErrorOr<GatewayConnection, GatewayFailure>> connect_gateway(shell::AppHandle& app, GatewayHost host)
{
    std::string last_rejection;
    for (auto protocol : kGatewayProtocols) {
        auto connection = co_await connect_once(app, host, protocol);
        if (connection)
            co_return connection;
        auto rejection = std::move(connection).error();
        // Only the gateway's own answer can refuse a version; a connection that ended did not answer.
        if (rejection.end || !is_protocol_mismatch_error(rejection.message))
            co_return rejection;
        emit_debug(app, "warn", "gateway", fmt::format("Gateway protocol {} rejected, trying next adapter: {}", protocol, rejection.message));
        last_rejection = std::move(rejection.message);
    }
    co_return GatewayFailure({ ConnectionStep::Hello, ConnectionEnd::Unsupported }, last_rejection);
}

}
