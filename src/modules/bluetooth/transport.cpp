#include "modules/bluetooth/transport.h"

#include "modules/bluetooth/device.h"
#include "modules/bluetooth/step.h"
#include "shared/text.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace kestrin::modules::bluetooth::commands {

using platform::ble::Bytes;
using platform::ble::Notification;
using platform::ble::Stream;
using platform::ble::WriteType;
using shared::json::Json;

namespace {

// Checks JSON syntax without building a value.
struct SyntaxOnly final : nlohmann::json_sax<Json> {
    std::optional<std::size_t> error_position;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, std::string const&, nlohmann::detail::exception const&) override
    {
        error_position = position;
        return false;
    }
};

// Where the value at the front of `text` ends, given that it is well-formed.
std::size_t end_of_valid_value(std::string_view text)
{
    if (text.front() != '{' && text.front() != '[' && text.front() != '"') {
        std::size_t end = 0;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '+' || text[end] == '-' || text[end] == '.'))
            ++end;
        return end;
    }
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
                continue;
            }
            if (c != '"')
                continue;
            in_string = false;
            if (depth == 0)
                return i + 1;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0)
            return i + 1;
    }
    return text.size();
}

enum class FrontValue { Complete, Incomplete, Invalid };

// Reads one value from the front of `text` (which starts with a non-space character), as a streaming reader
// would: the reader running out of text inside the value means more may follow.
std::pair<FrontValue, std::size_t> read_front_value(std::string_view text)
{
    SyntaxOnly syntax;
    if (Json::sax_parse(text.begin(), text.end(), &syntax, Json::input_format_t::json, false))
        return { FrontValue::Complete, end_of_valid_value(text) };
    if (syntax.error_position && *syntax.error_position > text.size())
        return { FrontValue::Incomplete, 0 };
    return { FrontValue::Invalid, 0 };
}

void drop_leading_space(std::string& buffer)
{
    auto const trimmed = shared::text::trim(buffer);
    if (trimmed.empty()) {
        buffer.clear();
        return;
    }
    buffer.erase(0, static_cast<std::size_t>(trimmed.data() - buffer.data()));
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
    buffer.append(text);
    std::vector<std::string> messages;
    while (true) {
        drop_leading_space(buffer);
        if (buffer.empty())
            break;
        auto [front, end] = read_front_value(buffer);
        if (front == FrontValue::Invalid) {
            buffer.clear();
            break;
        }
        if (front == FrontValue::Incomplete) {
            if (buffer.size() > reassembly_limit)
                buffer.clear();
            break;
        }
        messages.emplace_back(shared::text::trim(std::string_view(buffer).substr(0, end)));
        buffer.erase(0, end);
    }
    return messages;
}

Task<ErrorOr<void>> write_protocol_message(BluetoothOperation operation, ActiveBluetoothConnection connection, Json request)
{
    CO_TRY_ASSIGN(auto encoded, encode_protocol_message(request));
    Bytes bytes;
    bytes.reserve(std::max<std::size_t>(128, encoded.size()));
    bytes.assign(encoded.begin(), encoded.end());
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
        auto text = text_of(next.item->value);
        if (!shared::text::is_valid_utf8(text))
            continue;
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
    ActiveBluetoothConnection connection, std::shared_ptr<MessageChannel> receiver, Json request, Duration response,
    ReplyPredicate accepts)
{
    CO_TRY(co_await write_protocol_message(operation, connection, std::move(request)));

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
