#include "modules/openclaw/connection.h"

#include "modules/openclaw/matching.h"
#include "modules/openclaw/translate.h"
#include "modules/openclaw/websocket.h"
#include "shared/log.h"
#include "shared/text.h"
#include "shell/app_handle.h"

#include <fmt/format.h>

namespace kestrin::modules::openclaw {

using shared::async::use_tuple;

namespace {

// How long a close frame waits for the gateway's answer before the socket is dropped.
constexpr auto kCloseLimit = std::chrono::seconds(5);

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

// Only a read error may name a fault of this side, and the client says so with "error" in its own text; a close,
// a drop or a frame that is not JSON is the gateway ending the connection.
GatewayStatus status_after(ConnectionEnd end, std::string_view client_text)
{
    if (end == ConnectionEnd::ReadFailed && contains_any(client_text, { "error" }))
        return GatewayStatus::Error;
    return GatewayStatus::Disconnected;
}

void end_reader(shell::AppHandle& app, ConnectionEnd end, std::string_view detail, PendingMap& pending, RunMap& runs, StatusSlot& status)
{
    GatewayFailure ending({ ConnectionStep::Live, end }, detail);
    pending.close(PendingReply { false, nullptr, ending.message, end });
    runs.clear();
    auto code = status_after(end, detail);
    status.set(code);
    emit_status(app, { code, ending.message });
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
    ConnectionEnd end {};
    std::string detail;
    for (;;) {
        beast::flat_buffer buffer;
        auto [error, size] = co_await socket->async_read(buffer, use_tuple);
        // Our own close handshake aborts the pending read; for the page that is the stream's end too.
        if (error == asio::error::operation_aborted) {
            end = ConnectionEnd::Closed;
            break;
        }
        if (error) {
            end = read_end(error);
            detail = read_error_text(error);
            break;
        }
        auto text = message_to_text(*socket, buffer);
        if (!text)
            continue;
        auto frame = parse_gateway_frame(*text);
        if (!frame) {
            end = ConnectionEnd::Malformed;
            detail = std::move(frame).error().message;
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
    end_reader(app, end, detail, *pending, *runs, *status);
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

// The texts of the ends one step can see; the others stay empty.
struct StepTexts {
    std::string_view timed_out;
    std::string_view closed;
    std::string_view read_failed;
    std::string_view malformed;
};

StepTexts step_texts(ConnectionStep step)
{
    switch (step) {
    case ConnectionStep::Open:
        return { "Gateway WebSocket connect timed out.", {}, {}, {} };
    case ConnectionStep::Challenge:
        return { "Gateway connect challenge timed out.", "Gateway closed before connect challenge.", "Gateway challenge read failed: ",
            "Failed to parse Gateway challenge frame: " };
    case ConnectionStep::Hello:
        return { "Gateway connect response timed out.", "Gateway closed before hello-ok.", "Gateway connect read failed: ",
            "Failed to parse Gateway connect frame: " };
    case ConnectionStep::Live:
        break;
    }
    return { {}, "Gateway 实时连接已断开", "Gateway 实时连接已断开: ", "Failed to parse Gateway frame: " };
}

std::string end_text(EndReason reason, std::string_view detail)
{
    auto texts = step_texts(reason.step);
    switch (reason.kind) {
    case ConnectionEnd::Closed:
        return std::string(texts.closed);
    case ConnectionEnd::Dropped:
    case ConnectionEnd::ReadFailed:
        return fmt::format("{}{}", texts.read_failed, detail);
    case ConnectionEnd::Malformed:
        return fmt::format("{}{}", texts.malformed, detail);
    case ConnectionEnd::TimedOut:
        return std::string(texts.timed_out);
    case ConnectionEnd::Unsupported:
        break;
    }
    return fmt::format("Unsupported OpenClaw Gateway protocol. Tried protocols [{}]. {}", fmt::join(kGatewayProtocols, ", "), detail);
}

}

GatewayFailure::GatewayFailure(EndReason reason, std::string_view detail)
    : GatewayFailure(end_text(reason, detail), reason)
{
}

std::optional<std::string> message_to_text(Socket const& socket, beast::flat_buffer const& buffer)
{
    auto text = beast::buffers_to_string(buffer.data());
    if (socket.got_text() || shared::text::is_valid_utf8(text))
        return text;
    return std::nullopt;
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

ConnectionEnd read_end(boost::system::error_code error)
{
    if (error == websocket::error::closed)
        return ConnectionEnd::Closed;
    // The gateway stopped or restarted: not a fault of ours.
    if (error == asio::error::eof || error == asio::error::connection_reset || error == asio::error::broken_pipe
        || error == asio::error::connection_aborted)
        return ConnectionEnd::Dropped;
    return ConnectionEnd::ReadFailed;
}

// A peer that drops the TCP connection reads as "End of file" in Asio, which tells the page nothing of a lost
// connection.
std::string read_error_text(boost::system::error_code error)
{
    if (error == asio::error::eof)
        return "Connection closed without a close frame";
    return error.message();
}

GatewayConnection start_gateway_tasks(shell::AppHandle& app, std::shared_ptr<Socket> socket, asio::any_io_executor strand,
    std::shared_ptr<StatusSlot> status)
{
    auto outgoing = std::make_shared<OutgoingChannel>(strand);
    auto pending = std::make_shared<PendingMap>();
    auto runs = std::make_shared<RunMap>();
    status->set(GatewayStatus::Connected);
    emit_status(app, { GatewayStatus::Connected, "实时连接已建立" });
    asio::co_spawn(strand, write_gateway_frames(app, socket, outgoing, status),
        [](std::exception_ptr failure) { log_task_failure("gateway writer", failure); });
    asio::co_spawn(strand, read_gateway_frames(app, socket, pending, runs, status),
        [](std::exception_ptr failure) { log_task_failure("gateway reader", failure); });
    return GatewayConnection(std::move(outgoing), std::move(pending), std::move(runs), std::move(status));
}

}
