#include "modules/openclaw/connection.h"

#include "config/application_config.h"
#include "shared/crypto.h"
#include "shared/ids.h"
#include "shared/log.h"
#include "shared/platform.h"
#include "shared/socket.h"
#include "shared/text.h"
#include "shell/app_handle.h"

#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <fmt/format.h>

namespace kestrin::modules::openclaw {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using shared::async::use_tuple;
using Socket = websocket::stream<beast::tcp_stream>;

namespace {

constexpr std::string_view kClientId = "openclaw-control-ui";
constexpr std::string_view kClientMode = "webchat";
constexpr std::string_view kRole = "operator";
constexpr std::array<int, 2> kProtocols { 4, 3 };
// How long a close frame waits for the gateway's answer before the socket is dropped.
constexpr auto kCloseLimit = std::chrono::seconds(5);

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

std::string user_agent() { return fmt::format("Kestrin Desktop/{} (WebKitGTK)", config::kVersion); }

// A text message, or a binary one that is valid UTF-8; nothing for anything else.
std::optional<std::string> message_to_text(Socket const& socket, beast::flat_buffer const& buffer)
{
    auto text = beast::buffers_to_string(buffer.data());
    if (socket.got_text() || shared::text::is_valid_utf8(text))
        return text;
    return std::nullopt;
}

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

// A transport that went away without a close frame: the gateway stopped or restarted, not a fault of ours.
bool is_drop(boost::system::error_code error)
{
    return error == asio::error::eof || error == asio::error::connection_reset || error == asio::error::broken_pipe
        || error == asio::error::connection_aborted;
}

// The client's text for a failed read. A peer that drops the TCP connection reads as "End of file" in Asio,
// which tells the page nothing of a lost connection.
std::string describe(boost::system::error_code error)
{
    if (error == asio::error::eof)
        return "Connection closed without a close frame";
    return error.message();
}

// The texts one wait of the handshake fails with.
struct WaitTexts {
    std::string_view timed_out;
    std::string_view closed;
    std::string_view read_failed;
    std::string_view parse_failed;
};
constexpr WaitTexts kChallengeTexts { "Gateway connect challenge timed out.", "Gateway closed before connect challenge.",
    "Gateway challenge read failed: ", "Failed to parse Gateway challenge frame: " };
constexpr WaitTexts kHelloTexts { "Gateway connect response timed out.", "Gateway closed before hello-ok.",
    "Gateway connect read failed: ", "Failed to parse Gateway connect frame: " };

// The next JSON frame, each message under its own limit; messages without text are skipped.
shared::async::Task<ErrorOr<Json, GatewayFailure>> next_frame(Socket& socket, std::chrono::milliseconds limit, WaitTexts const& texts)
{
    for (;;) {
        beast::flat_buffer buffer;
        beast::get_lowest_layer(socket).expires_after(limit);
        auto [error, size] = co_await socket.async_read(buffer, use_tuple);
        if (is_expiry(error))
            co_return GatewayFailure(std::string(texts.timed_out));
        if (error == websocket::error::closed)
            co_return GatewayFailure(std::string(texts.closed), ConnectionEnd::Closed);
        if (error)
            co_return GatewayFailure(std::string(texts.read_failed) + describe(error), is_drop(error) ? ConnectionEnd::Dropped : ConnectionEnd::ReadFailed);
        auto text = message_to_text(socket, buffer);
        if (!text)
            continue;
        auto frame = parse_gateway_frame(*text);
        if (!frame)
            co_return GatewayFailure(std::string(texts.parse_failed) + frame.error().message, ConnectionEnd::Malformed);
        co_return std::move(*frame);
    }
}

void emit_gateway_debug(shell::AppHandle& app, std::string_view message) { emit_debug(app, "info", "gateway", message); }

void log_task_failure(std::string_view name, std::exception_ptr failure)
{
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& error) {
        shared::log::info("gateway", fmt::format("{} ended by an exception: {}", name, error.what()));
    } catch (...) {
        shared::log::info("gateway", fmt::format("{} ended by an unknown exception", name));
    }
}

// Only a read error may name a fault of this side, and says so with "error" in its text; a close, a drop or a
// frame that is not JSON is the gateway ending the connection.
GatewayStatus status_after(ConnectionEnd end, std::string_view reason)
{
    if (end == ConnectionEnd::ReadFailed && contains(reason, "error"))
        return GatewayStatus::Error;
    return GatewayStatus::Disconnected;
}

void end_reader(shell::AppHandle& app, ConnectionEnd end, std::string const& reason, PendingMap& pending, RunMap& runs, StatusSlot& status)
{
    pending.close(PendingReply { false, nullptr, reason, end });
    runs.clear();
    auto code = status_after(end, reason);
    status.set(code);
    emit_status(app, { code, reason });
}

void answer_response(Json const& frame, PendingMap& pending)
{
    auto id = frame.find("id");
    if (id == frame.end() || !id->is_string())
        return;
    auto slot = pending.take(id->get<std::string>());
    if (!slot)
        return;
    auto ok = frame.find("ok");
    if (ok != frame.end() && ok->is_boolean() && ok->get<bool>()) {
        Json value = nullptr;
        for (auto member : { "payload", "result", "data" }) {
            if (auto found = frame.find(member); found != frame.end()) {
                value = *found;
                break;
            }
        }
        slot->try_send(boost::system::error_code {}, PendingReply { true, std::move(value), {} });
        return;
    }
    slot->try_send(boost::system::error_code {}, PendingReply { false, nullptr, gateway_frame_error_message(frame) });
}

shared::async::Task<void> read_gateway_frames(shell::AppHandle& app, std::shared_ptr<Socket> socket, std::shared_ptr<PendingMap> pending,
    std::shared_ptr<RunMap> runs, std::shared_ptr<StatusSlot> status)
{
    std::string reason;
    ConnectionEnd end {};
    for (;;) {
        beast::flat_buffer buffer;
        auto [error, size] = co_await socket->async_read(buffer, use_tuple);
        // Our own close handshake aborts the pending read; for the page that is the stream's end too.
        if (error == websocket::error::closed || error == asio::error::operation_aborted) {
            end = ConnectionEnd::Closed;
            reason = "Gateway 实时连接已断开";
            break;
        }
        if (error) {
            end = is_drop(error) ? ConnectionEnd::Dropped : ConnectionEnd::ReadFailed;
            reason = "Gateway 实时连接已断开: " + describe(error);
            break;
        }
        auto text = message_to_text(*socket, buffer);
        if (!text)
            continue;
        auto frame = parse_gateway_frame(*text);
        if (!frame) {
            end = ConnectionEnd::Malformed;
            reason = "Failed to parse Gateway frame: " + frame.error().message;
            break;
        }
        if (!frame->is_object())
            continue;
        auto type = frame->find("type");
        if (type == frame->end() || !type->is_string())
            continue;
        if (*type == "res") {
            answer_response(*frame, *pending);
            continue;
        }
        if (*type != "event")
            continue;
        auto event = frame->find("event");
        if (event == frame->end() || !event->is_string())
            continue;
        auto payload = frame->value("payload", Json(nullptr));
        if (*event == "shutdown") {
            emit_status(app, { GatewayStatus::Disconnected, "Gateway 已关闭" });
            continue;
        }
        for (auto const& stream_event : stream_events_for(event->get<std::string>(), payload, *runs))
            emit_stream(app, stream_event);
    }
    end_reader(app, end, reason, *pending, *runs, *status);
}

shared::async::Task<void> write_gateway_frames(shell::AppHandle& app, std::shared_ptr<Socket> socket, std::shared_ptr<OutgoingChannel> outgoing,
    std::shared_ptr<StatusSlot> status)
{
    auto mark_closed = [&] {
        if (status->exchange_if(GatewayStatus::Connected, GatewayStatus::Disconnected))
            emit_status(app, { GatewayStatus::Disconnected, "Gateway 实时连接已关闭" });
    };
    for (;;) {
        auto message = co_await outgoing->receive();
        if (!message || message->kind == OutgoingMessage::Kind::Close)
            break;
        socket->text(true);
        auto [error, size] = co_await socket->async_write(asio::buffer(message->text), use_tuple);
        if (error) {
            outgoing->close_receiver();
            mark_closed();
            co_return;
        }
    }
    // Nothing may follow a close frame, so the writer ends here. The status changes before the close handshake,
    // so the page hears that we closed the connection rather than that the gateway dropped it.
    outgoing->close_receiver();
    mark_closed();
    websocket::stream_base::timeout limits {};
    limits.handshake_timeout = kCloseLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    socket->set_option(limits);
    auto [error] = co_await socket->async_close(websocket::close_reason {}, use_tuple);
    static_cast<void>(error);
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
        co_return GatewayFailure("Gateway WebSocket connect timed out.");
    if (connect_error)
        co_return GatewayFailure("Failed to connect to Gateway WebSocket: " + connect_error.message());
    emit_gateway_debug(app, "Gateway websocket connected");

    std::string nonce;
    for (;;) {
        CO_TRY_ASSIGN(auto frame, co_await next_frame(*socket, host.timings.message_limit, kChallengeTexts));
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
        CO_TRY_ASSIGN(auto answer, co_await next_frame(*socket, host.timings.message_limit, kHelloTexts));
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

    auto outgoing = std::make_shared<OutgoingChannel>(strand);
    auto pending = std::make_shared<PendingMap>();
    auto runs = std::make_shared<RunMap>();
    status->set(GatewayStatus::Connected);
    emit_status(app, { GatewayStatus::Connected, "实时连接已建立" });
    asio::co_spawn(strand, write_gateway_frames(app, socket, outgoing, status),
        [](std::exception_ptr failure) { log_task_failure("gateway writer", failure); });
    asio::co_spawn(strand, read_gateway_frames(app, socket, pending, runs, status),
        [](std::exception_ptr failure) { log_task_failure("gateway reader", failure); });
    co_return GatewayConnection(std::move(outgoing), std::move(pending), std::move(runs), std::move(status));
}

}

ErrorOr<Json> parse_gateway_frame(std::string_view text)
{
    auto parsed = shared::json::parse_nested_at_most(text, kGatewayFrameNestingLimit);
    if (parsed)
        return parsed;
    // nlohmann starts its messages with the exception's id ("[json.exception.parse_error.101] "), which tells
    // the page nothing.
    std::string_view message = parsed.error().message;
    if (message.starts_with("[json.exception.")) {
        if (auto end = message.find("] "); end != std::string_view::npos)
            message.remove_prefix(end + 2);
    }
    return Error::from_message(std::string(message));
}

bool is_protocol_mismatch_error(std::string_view error)
{
    auto lowered = shared::text::ascii_lower(error);
    for (auto piece : { "protocol mismatch", "unsupported openclaw gateway protocol", "unsupported gateway protocol", "minprotocol", "maxprotocol" }) {
        if (contains(lowered, piece))
            return true;
    }
    return contains(lowered, "expected") && contains(lowered, "protocol");
}

std::string normalize_device_metadata(std::optional<std::string_view> value)
{
    if (!value)
        return {};
    return shared::text::ascii_lower(shared::text::trim(*value));
}

std::string connect_signature_text(std::string_view device_id, std::uint64_t signed_at_ms, std::optional<std::string> const& token,
    std::string_view nonce)
{
    return fmt::format("v3|{}|{}|{}|{}|operator.read,operator.write|{}|{}|{}|{}|{}", device_id, kClientId, kClientMode, kRole, signed_at_ms,
        token.value_or(""), nonce, normalize_device_metadata(shared::platform::kName), normalize_device_metadata(std::nullopt));
}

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

shared::async::Task<ErrorOr<GatewayConnection, GatewayFailure>> connect_gateway(shell::AppHandle& app, GatewayHost host)
{
    std::string last_rejection;
    for (auto protocol : kProtocols) {
        auto connection = co_await connect_once(app, host, protocol);
        if (connection)
            co_return connection;
        auto rejection = std::move(connection).error();
        if (!is_protocol_mismatch_error(rejection.message))
            co_return rejection;
        emit_debug(app, "warn", "gateway", fmt::format("Gateway protocol {} rejected, trying next adapter: {}", protocol, rejection.message));
        last_rejection = std::move(rejection.message);
    }
    co_return GatewayFailure(fmt::format("Unsupported OpenClaw Gateway protocol. Tried protocols [{}]. {}", fmt::join(kProtocols, ", "), last_rejection));
}

std::optional<std::string> event_session_key(Json const& payload, std::optional<std::string> const& run_id, RunMap& runs)
{
    if (auto key = non_empty_member_text(payload, "sessionKey"))
        return key;
    if (auto key = non_empty_member_text(payload, "to"))
        return key;
    if (run_id)
        return runs.find(*run_id);
    return std::nullopt;
}

namespace {

std::optional<std::string> string_member(Json const& object, std::string_view member)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(member);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return std::string(shared::text::trim(found->get_ref<std::string const&>()));
}

std::vector<OpenClawChatStreamEvent> agent_events(Json const& payload, RunMap& runs)
{
    auto run_id = non_empty_member_text(payload, "runId");
    auto stream = string_member(payload, "stream");
    if (!run_id || !stream || stream->empty())
        return {};
    auto session_key = event_session_key(payload, run_id, runs);
    Json data = payload.is_object() ? payload.value("data", Json(nullptr)) : Json(nullptr);
    std::vector<OpenClawChatStreamEvent> events;
    if (*stream == "assistant") {
        if (data.is_object()) {
            Json const* blocks = nullptr;
            for (auto member : { "content", "blocks" }) {
                if (auto found = data.find(member); found != data.end() && found->is_array()) {
                    blocks = &*found;
                    break;
                }
            }
            for (auto const& block : blocks ? *blocks : Json::array()) {
                auto type = string_member(block, "type");
                if (!type)
                    continue;
                auto const& raw_type = block["type"].get_ref<std::string const&>();
                if (raw_type == "text") {
                    if (auto text = non_empty_member_text(block, "text"))
                        events.push_back(make_stream_event("text", run_id, session_key, std::move(text)));
                } else if (raw_type == "thinking") {
                    if (auto text = non_empty_member_text(block, "thinking"))
                        events.push_back(make_stream_event("thinking", run_id, session_key, std::move(text)));
                }
            }
        }
        if (events.empty()) {
            auto delta = non_empty_member_text(data, "text");
            if (!delta)
                delta = non_empty_member_text(data, "delta");
            if (delta)
                events.push_back(make_stream_event("text", run_id, session_key, std::move(delta)));
        }
        return events;
    }
    if (*stream != "lifecycle")
        return events;
    auto phase = string_member(data, "phase");
    if (!phase)
        return events;
    if (*phase == "end") {
        runs.remove(*run_id);
        events.push_back(make_stream_event("done", run_id, session_key));
    } else if (*phase == "error") {
        runs.remove(*run_id);
        auto message = non_empty_member_text(data, "error").value_or("Agent lifecycle error");
        events.push_back(make_stream_event("error", run_id, session_key, std::move(message)));
    } else if (*phase == "queued" || *phase == "planning" || *phase == "executing" || *phase == "streaming") {
        events.push_back(make_stream_event("phase", run_id, session_key, std::nullopt, *phase));
    }
    return events;
}

std::vector<OpenClawChatStreamEvent> chat_events(Json const& payload, RunMap& runs)
{
    auto run_id = non_empty_member_text(payload, "runId");
    auto session_key = event_session_key(payload, run_id, runs);
    auto state = string_member(payload, "state");
    if (state == "final") {
        if (run_id)
            runs.remove(*run_id);
        return { make_stream_event("done", run_id, session_key) };
    }
    if (state == "error") {
        if (run_id)
            runs.remove(*run_id);
        auto message = non_empty_member_text(payload, "errorMessage").value_or("Agent execution failed");
        return { make_stream_event("error", run_id, session_key, std::move(message)) };
    }
    return {};
}

}

std::vector<OpenClawChatStreamEvent> stream_events_for(std::string const& event, Json const& payload, RunMap& runs)
{
    if (event == "agent")
        return agent_events(payload, runs);
    if (event == "chat")
        return chat_events(payload, runs);
    return {};
}

}
