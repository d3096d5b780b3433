#include "modules/bluetooth/transport.h"

#include "modules/bluetooth/device.h"
#include "modules/bluetooth/step.h"
#include "shared/text.h"

namespace kestrin::modules::bluetooth::commands {

using platform::ble::Bytes;
using platform::ble::Notification;
using platform::ble::Stream;
using platform::ble::WriteType;

namespace {

// Bytes that can never be valid UTF-8 are replaced by a placeholder, so that the reader still finds where their
// value ends and that value alone is dropped. `first_invalid` is where the first one lies (npos: nowhere). An
// unfinished sequence at the end stays: the next notification may complete it.
std::string mask_invalid_utf8(std::string_view text, std::size_t& first_invalid)
{
    std::string masked(text);
    first_invalid = std::string::npos;
    std::size_t from = 0;
    while (auto found = shared::text::first_invalid_utf8(std::string_view(masked).substr(from))) {
        auto const at = from + *found;
        if (first_invalid == std::string::npos)
            first_invalid = at;
        masked[at] = '?';
        from = at + 1;
    }
    return masked;
}

// The offset of the first character at or after `from` that is not white space (the size when there is none).
// White space is at most three bytes long, so trimming a short window at a time never looks at the whole rest.
std::size_t skip_space(std::string_view text, std::size_t from)
{
    while (from < text.size()) {
        auto const window = text.substr(from, 4);
        auto const trimmed = shared::text::trim(window);
        auto const skipped = trimmed.empty() ? window.size() : static_cast<std::size_t>(trimmed.data() - window.data());
        if (skipped == 0)
            return from;
        from += skipped;
    }
    return text.size();
}

std::string text_of(Bytes const& bytes) { return std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size()); }

// A reply left in the characteristic's value: a refusal fails, an accepted reply is returned, the rest is none.
Task<ErrorOr<std::optional<BluetoothProtocolSummary>>> look_at_value(
    BluetoothOperation operation, ActiveBluetoothConnection connection, ReplyPredicate accepts)
{
    CO_TRY(check_cancelled(operation));
    CO_TRY_ASSIGN(auto text, co_await read_protocol_value(operation, connection));
    std::optional<BluetoothProtocolSummary> none;
    if (!text)
        co_return none;
    auto summary = expand_protocol_summary(*text);
    if (!summary)
        co_return none;
    if (summary->type == protocol::nack)
        co_return Error::from_message(nack_error(summary->reason));
    if (accepts(*summary))
        co_return summary;
    co_return none;
}

}

std::vector<std::string> drain_complete_json_messages(std::string& buffer, std::string_view text)
{
    using shared::json::LeadingValue;
    buffer.append(text);
    std::size_t first_invalid = std::string::npos;
    auto const masked = mask_invalid_utf8(buffer, first_invalid);
    std::string_view const original(buffer);
    std::vector<std::string> messages;
    // Every turn either takes at least one character off the front or ends the loop.
    std::size_t taken = 0;
    while (true) {
        taken = skip_space(original, taken);
        if (taken == original.size())
            break;
        auto const front = shared::json::read_leading_value(std::string_view(masked).substr(taken));
        if (front.kind == LeadingValue::Kind::Incomplete)
            break;
        if (front.kind == LeadingValue::Kind::Invalid || front.end == 0) {
            buffer.clear();
            return messages;
        }
        auto const value = original.substr(taken, front.end);
        bool const valid_utf8 = first_invalid >= taken + front.end || value == std::string_view(masked).substr(taken, front.end);
        if (valid_utf8)
            messages.emplace_back(shared::text::trim(value));
        taken += front.end;
    }
    buffer.erase(0, taken);
    if (buffer.size() > reassembly_limit)
        buffer.clear();
    return messages;
}

Task<ErrorOr<void>> write_protocol_message(BluetoothOperation operation, ActiveBluetoothConnection connection, std::string encoded_request)
{
    Bytes bytes;
    bytes.reserve(std::max<std::size_t>(128, encoded_request.size()));
    bytes.assign(encoded_request.begin(), encoded_request.end());
    auto const type = connection.characteristic.properties & platform::ble::property::write_without_response
        ? WriteType::WithoutResponse
        : WriteType::WithResponse;
    auto write = [peripheral = connection.peripheral, characteristic = connection.characteristic, bytes = std::move(bytes), type] {
        return peripheral->write(characteristic, bytes, type);
    };
    co_return co_await run_bluetooth_step(operation, steps::write_protocol_message, write);
}

Task<ErrorOr<std::shared_ptr<MessageChannel>>> open_notification_channel(BluetoothOperation operation, ActiveBluetoothConnection connection)
{
    using namespace platform::ble;
    std::shared_ptr<MessageChannel> read_mode;
    if (!(connection.characteristic.properties & (property::notify | property::indicate)))
        co_return read_mode;

    auto subscribe = [peripheral = connection.peripheral, characteristic = connection.characteristic] {
        return peripheral->subscribe(characteristic);
    };
    auto subscribed = co_await run_bluetooth_step(operation, steps::subscribe_notifications, subscribe);
    if (!subscribed) {
        CO_TRY(check_cancelled(operation));
        co_return read_mode;
    }

    auto open = [peripheral = connection.peripheral] { return peripheral->notifications(); };
    auto notifications = co_await run_bluetooth_step(operation, steps::open_notification_stream, open);
    if (!notifications) {
        if (notifications.error().message == cancellation_text)
            co_return notifications.error();
        co_return read_mode;
    }

    auto executor = co_await shared::async::asio::this_coro::executor;
    auto channel = std::make_shared<MessageChannel>(executor);
    shared::async::spawn_detached(executor, pump_notifications(std::move(*notifications), channel), "Bluetooth notification pump");
    co_return channel;
}

Task<void> pump_notifications(std::shared_ptr<Stream<Notification>> notifications, std::weak_ptr<MessageChannel> channel)
{
    auto const protocol_characteristic = kestrin_characteristic_uuid();
    std::string buffer;
    while (true) {
        auto next = co_await notifications->next(std::chrono::hours(1));
        if (next.kind == Stream<Notification>::Next::Kind::Closed)
            break;
        if (next.kind != Stream<Notification>::Next::Kind::Item || next.item->characteristic != protocol_characteristic)
            continue;
        // UTF-8 is checked on the reassembled text: a character may straddle two notifications.
        auto text = text_of(next.item->value);
        auto messages = drain_complete_json_messages(buffer, text);
        auto receiver = channel.lock();
        if (!receiver)
            continue;
        for (auto& message : messages)
            receiver->push(std::move(message));
    }
    if (auto receiver = channel.lock())
        receiver->close();
}

Task<ErrorOr<std::optional<std::string>>> read_protocol_value(BluetoothOperation operation, ActiveBluetoothConnection connection)
{
    auto read = [peripheral = connection.peripheral, characteristic = connection.characteristic] { return peripheral->read(characteristic); };
    auto value = co_await run_bluetooth_step(operation, operation.timings().value_read, {}, {}, read);
    CO_TRY(check_cancelled(operation));
    std::optional<std::string> text;
    if (value && shared::text::is_valid_utf8(text_of(*value)))
        text = text_of(*value);
    co_return text;
}

Task<ErrorOr<ReceivedMessage>> await_protocol_message(
    BluetoothOperation operation, std::shared_ptr<MessageChannel> receiver, Duration duration, MessageHandler handle)
{
    auto const started = std::chrono::steady_clock::now();
    while (true) {
        auto const elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed >= duration)
            co_return ReceivedMessage { ReceivedMessage::Kind::DeadlinePassed, std::nullopt };
        CO_TRY(check_cancelled(operation));
        auto const slice = std::min<std::chrono::steady_clock::duration>(duration - elapsed, operation.timings().receive_slice);
        auto next = co_await receiver->next(slice);
        if (next.kind == MessageChannel::Next::Kind::TimedOut)
            continue;
        if (next.kind == MessageChannel::Next::Kind::Closed)
            co_return ReceivedMessage { ReceivedMessage::Kind::ChannelClosed, std::nullopt };
        auto summary = expand_protocol_summary(*next.item);
        if (!summary)
            continue;
        auto verdict = handle(*summary);
        if (verdict.kind == MessageVerdict::Kind::Fail)
            co_return Error::from_message(std::move(verdict.failure));
        if (verdict.kind == MessageVerdict::Kind::Accept)
            co_return ReceivedMessage { ReceivedMessage::Kind::Accepted, std::move(summary) };
    }
}

Task<ErrorOr<std::optional<BluetoothProtocolSummary>>> exchange_protocol_message(BluetoothOperation operation,
    ActiveBluetoothConnection connection, std::shared_ptr<MessageChannel> receiver, std::string encoded_request, Duration response,
    ReplyPredicate accepts)
{
    CO_TRY(co_await write_protocol_message(operation, connection, std::move(encoded_request)));

    CO_TRY_ASSIGN(auto first_look, co_await look_at_value(operation, connection, accepts));
    if (first_look)
        co_return first_look;

    if (receiver) {
        MessageHandler handle = [accepts](BluetoothProtocolSummary const& summary) {
            if (summary.type == protocol::nack)
                return MessageVerdict::fail(nack_error(summary.reason));
            if (accepts(summary))
                return MessageVerdict::accept();
            return MessageVerdict::pass();
        };
        CO_TRY_ASSIGN(auto received, co_await await_protocol_message(operation, receiver, response, handle));
        if (received.kind == ReceivedMessage::Kind::Accepted)
            co_return std::move(received.summary);
    }

    co_return co_await look_at_value(operation, connection, accepts);
}

}
