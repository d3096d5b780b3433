#pragma once
// Moving the robot's JSON messages over its protocol characteristic: writing a request, a channel of complete
// reply messages fed by the characteristic's notifications, reading the characteristic's value, and one
// request with its reply under a deadline. Every step belongs to a Bluetooth operation and ends with the
// cancellation text once the operation is stale.

#include "modules/bluetooth/protocol.h"
#include "modules/bluetooth/state.h"
#include "platform/ble/stream.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::bluetooth {

// Complete reply messages, oldest first. The notification pump feeds it; an exchange reads it.
using MessageChannel = platform::ble::Stream<std::string>;

// The most notification text kept while it does not yet form a complete JSON value. Robot messages are a few
// hundred bytes; a peer that streams an endless value must not grow memory without bound.
inline constexpr std::size_t reassembly_limit = 64 * 1024;

// What a receive loop's handler makes of one reply.
struct MessageVerdict {
    enum class Kind { Accept, Fail, Pass };
    Kind kind { Kind::Pass };
    std::string failure; // Fail only

    static MessageVerdict accept() { return { Kind::Accept, {} }; }
    static MessageVerdict fail(std::string failure) { return { Kind::Fail, std::move(failure) }; }
    static MessageVerdict pass() { return { Kind::Pass, {} }; }
};
using MessageHandler = std::function<MessageVerdict(BluetoothProtocolSummary const&)>;
using ReplyPredicate = std::function<bool(BluetoothProtocolSummary const&)>;

// How a receive loop ended without an error.
struct ReceivedMessage {
    enum class Kind { Accepted, DeadlinePassed, ChannelClosed };
    Kind kind { Kind::DeadlinePassed };
    std::optional<BluetoothProtocolSummary> summary; // Accepted only
};

namespace commands {

// Appends `text` (bytes as they arrived) to `buffer` and takes every complete JSON value off its front, trimmed,
// oldest first. An incomplete value, or an unfinished UTF-8 sequence at the end, stays for the next call; a value
// holding bytes that can never be valid UTF-8 is dropped; text that breaks the JSON syntax, or an incomplete
// value longer than reassembly_limit, empties the buffer. Every call ends in time linear in the buffer.
std::vector<std::string> drain_complete_json_messages(std::string& buffer, std::string_view text);

// Writes a request that encode_protocol_message has made, without response when the characteristic allows it.
// Requests are encoded before the first write, so that one that cannot be encoded sends nothing at all. Failures:
// "Bluetooth protocol write timed out.", "Failed to write BLE protocol payload: ..." or the cancellation.
Task<ErrorOr<void>> write_protocol_message(BluetoothOperation, ActiveBluetoothConnection, std::string encoded_request);

// The channel fed by the characteristic's notifications, with its pump started; null when the characteristic
// cannot notify or indicate, or when subscribing or opening the notification stream fails (read mode). The only
// failure is the cancellation.
Task<ErrorOr<std::shared_ptr<MessageChannel>>> open_notification_channel(BluetoothOperation, ActiveBluetoothConnection);

// Feeds the complete messages of the protocol characteristic's notifications to `channel` until the stream
// ends, then closes the channel. Messages for a channel nobody holds any more are dropped.
Task<void> pump_notifications(std::shared_ptr<platform::ble::Stream<platform::ble::Notification>>, std::weak_ptr<MessageChannel>);

// The characteristic's value as text; nothing when the read fails, times out or is not UTF-8. Raced against
// cancellation, whose text is the only failure.
Task<ErrorOr<std::optional<std::string>>> read_protocol_value(BluetoothOperation, ActiveBluetoothConnection);

// Receives replies for `duration` (in slices of at most one receive slice) until the handler accepts one or
// fails. Replies that are not protocol messages are dropped.
Task<ErrorOr<ReceivedMessage>> await_protocol_message(
    BluetoothOperation, std::shared_ptr<MessageChannel> receiver, Duration duration, MessageHandler);

// Writes the encoded request and looks for its reply: in the characteristic's value, then on the channel (when
// there is one) for `response`, then in the value again. Nothing when no reply was accepted; a refusal
// ("sys.nack") fails with nack_error of its reason.
Task<ErrorOr<std::optional<BluetoothProtocolSummary>>> exchange_protocol_message(BluetoothOperation, ActiveBluetoothConnection,
    std::shared_ptr<MessageChannel> receiver, std::string encoded_request, Duration response, ReplyPredicate accepts);

}

}
