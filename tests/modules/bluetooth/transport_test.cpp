#include "modules/bluetooth/transport.h"

#include "harness.h"
#include "modules/bluetooth/connect.h"

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace kestrin::modules::bluetooth::testing {
namespace {

using commands::drain_complete_json_messages;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using platform::ble::Bytes;
using platform::ble::Notification;
using platform::ble::Stream;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Le;

TEST(Reassembly, DeliversEachCompleteValueOnceAndKeepsOnlyAnIncompleteTail)
{
    struct Case {
        char const* situation;
        std::vector<std::string> notifications;
        std::vector<std::vector<std::string>> delivered; // per notification
        std::string left;
    };
    Case const cases[] = {
        { "two messages in one notification", { "{\"type\":\"a\"}\n{\"type\":\"b\"}" }, { { "{\"type\":\"a\"}", "{\"type\":\"b\"}" } }, "" },
        { "one message over three notifications", { "{\"ty", "pe\":\"sys", ".ack\"}  " }, { {}, {}, { "{\"type\":\"sys.ack\"}" } }, "" },
        { "a message and the start of the next", { "{\"a\":1} {\"b\"", ":2}" }, { { "{\"a\":1}" }, { "{\"b\":2}" } }, "" },
        { "a stray closing brace empties the buffer", { "}{\"a\":1}", "{\"b\":2}" }, { {}, { "{\"b\":2}" } }, "" },
        { "a syntax error inside a value empties the buffer", { "{\"a\" 1", "{\"b\":2}" }, { {}, { "{\"b\":2}" } }, "" },
        { "braces and quotes inside strings", { R"({"a":"}\"{[)", R"(}"})" }, { {}, { R"({"a":"}\"{[}"})" } }, "" },
        { "values that are not objects", { " 42 [1,{\"x\":[]}] \"s\" null" }, { { "42", "[1,{\"x\":[]}]", "\"s\"", "null" } }, "" },
        { "an unfinished value waits", { "\r\n{\"a\":[1,", " 2" }, { {}, {} }, "{\"a\":[1, 2" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.situation);
        std::string buffer;
        std::vector<std::vector<std::string>> delivered;
        for (auto const& notification : test.notifications)
            delivered.push_back(drain_complete_json_messages(buffer, notification));
        EXPECT_EQ(delivered, test.delivered);
        EXPECT_EQ(buffer, test.left);
    }
}

TEST(Reassembly, AnEndlessValueIsDroppedAtTheLimitAndReadingGoesOn)
{
    std::string buffer;
    std::string const chunk(1000, 'x');
    EXPECT_THAT(drain_complete_json_messages(buffer, R"({"type":"evt.wifi.status","data":{"reason":")"), IsEmpty());
    std::size_t largest = 0;
    for (int i = 0; i < 100; ++i) {
        EXPECT_THAT(drain_complete_json_messages(buffer, chunk), IsEmpty());
        largest = std::max(largest, buffer.size());
    }
    EXPECT_GT(largest, reassembly_limit - chunk.size()) << "held until the limit";
    EXPECT_THAT(buffer, IsEmpty());
    EXPECT_THAT(drain_complete_json_messages(buffer, R"({"type":"sys.ack"})"), ElementsAre(R"({"type":"sys.ack"})"));
}

// Runs `drain` on a thread of its own: a reassembly that never ends fails the test program instead of hanging it.
void within_bounded_time(std::function<void()> drain)
{
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    std::thread([drain = std::move(drain), finished] {
        drain();
        finished->set_value();
    }).detach();
    if (done.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the reassembly did not end";
        std::_Exit(1);
    }
}

TEST(Reassembly, AnyPeerBytesEndInBoundedTimeAndMemory)
{
    std::string const bom = "\xEF\xBB\xBF";
    std::string const ack = R"({"type":"sys.ack"})";
    struct Case {
        char const* situation;
        std::vector<std::string> notifications;
        std::vector<std::string> delivered; // over all notifications
    };
    Case const cases[] = {
        { "a byte-order mark before a value", { bom + "{}" }, { bom + "{}" } },
        { "a byte-order mark after a complete message", { ack + bom + "{}" }, { ack, bom + "{}" } },
        { "a byte-order mark in a notification of its own", { ack, bom, "{}", ack }, { ack, bom + "{}", ack } },
        { "two byte-order marks", { bom + bom + "{}", ack }, { ack } },
        { "a byte-order mark cut short", { "\xEF\xBB}", ack }, { ack } },
        { "a byte-order mark inside an object", { "{\"a\":" + bom + "1}", ack }, { ack } },
        { "nothing but byte-order marks", { bom, bom, bom, ack }, { bom + ack } },
        { "zero bytes", { std::string("\0{}\0", 4), ack }, { ack } },
        { "a number that does not fit", { "1e99999 ", ack }, { ack } },
        { "a number ended by a brace", { "12{}" }, { "12", "{}" } },
        { "literals", { "true false null", " nul", "l " }, { "true", "false", "null", "null" } },
        { "deep nesting", { std::string(20000, '['), std::string(20000, ']') }, { std::string(20000, '[') + std::string(20000, ']') } },
        { "white space of every kind", { std::string(30000, ' ') + "\u3000\u00a0\t\r\n", ack }, { ack } },
        { "an unpaired surrogate escape", { R"({"a":"\ud800"})", ack }, { ack } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.situation);
        std::vector<std::string> delivered;
        std::vector<std::size_t> held;
        within_bounded_time([&] {
            std::string buffer;
            for (auto const& notification : test.notifications) {
                for (auto& message : drain_complete_json_messages(buffer, notification))
                    delivered.push_back(std::move(message));
                held.push_back(buffer.size());
            }
        });
        EXPECT_EQ(delivered, test.delivered);
        for (auto size : held)
            EXPECT_LE(size, reassembly_limit);
    }
}

TEST(Reassembly, CharactersSplitBetweenNotificationsArriveWholeAndOnlyValuesThatCanNeverBeUtf8AreDropped)
{
    struct Case {
        char const* situation;
        std::vector<std::string> notifications;
        std::vector<std::string> delivered;
    };
    Case const cases[] = {
        { "an \"é\" over two notifications", { "{\"ssid\":\"Caf\xC3", "\xA9\"}" }, { "{\"ssid\":\"Caf\u00e9\"}" } },
        { "a Chinese name over three notifications", { "{\"ssid\":\"\xE6\x88", "\x91\xE7\x9A\x84\xE5", "\xAE\xB6\"}" },
            { "{\"ssid\":\"\u6211\u7684\u5bb6\"}" } },
        { "a character cut by the end of a value's notification", { "{\"a\":\"\xF0\x9F", "\x98\x80\"}{\"b\":1}" },
            { "{\"a\":\"\U0001F600\"}", "{\"b\":1}" } },
        { "an invalid byte, then a message in the same notification", { "{\"ssid\":\"Ho\xFFme\"} {\"type\":\"sys.ack\"}" },
            { "{\"type\":\"sys.ack\"}" } },
        { "an unfinished character that turns out invalid", { "{\"ssid\":\"\xC3", "(\"}", "{\"b\":1}" }, { "{\"b\":1}" } },
        { "an invalid value split, then a message", { "[\"\xED\xA0", "\x80\"]", "[2]" }, { "[2]" } },
        { "a message after an invalid one in the next notification", { "{\"a\":\"\xC0\xAF\"}", "{\"b\":1}" }, { "{\"b\":1}" } },
        { "invalid bytes outside a string break the syntax", { "{\"a\":1\xFF}", "{\"b\":1}" }, { "{\"b\":1}" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.situation);
        std::string buffer;
        std::vector<std::string> delivered;
        for (auto const& notification : test.notifications) {
            for (auto& message : drain_complete_json_messages(buffer, notification))
                delivered.push_back(std::move(message));
        }
        EXPECT_EQ(delivered, test.delivered);
        EXPECT_EQ(buffer, "");
    }
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(NotificationPump, FeedsTheProtocolCharacteristicsMessagesAndClosesWithTheStream)
{
    Harness harness(robot_scenario("{}"));
    auto notifications = std::make_shared<Stream<Notification>>(harness.runtime.executor());
    auto channel = std::make_shared<MessageChannel>(harness.runtime.executor());
    auto const protocol = kestrin_characteristic_uuid();
    notifications->push(Notification { platform::ble::Uuid::from_u16(0xff02), bytes_of(R"({"type":"other characteristic"})") });
    notifications->push(Notification { protocol, bytes_of(R"({"type":)") });
    // A character split between notifications, and a value that can never be UTF-8 before a good one.
    notifications->push(Notification { protocol, bytes_of("\"sys.ack\"}{\"type\":\"evt.wifi.status\",\"data\":{\"ssid\":\"Caf\xC3") });
    notifications->push(Notification { protocol, bytes_of("\xA9\"}}{\"type\":\"bad \xFF\"}{\"type\":\"sys.nack\"}") });
    notifications->close();

    harness.run(commands::pump_notifications(notifications, channel));

    std::vector<std::string> received;
    while (auto message = channel->try_pop())
        received.push_back(*message);
    EXPECT_THAT(received, ElementsAre(R"({"type":"sys.ack"})", "{\"type\":\"evt.wifi.status\",\"data\":{\"ssid\":\"Caf\u00e9\"}}",
                              R"({"type":"sys.nack"})"));
    EXPECT_TRUE(channel->is_closed());
}

ActiveBluetoothConnection connect_robot(Harness& harness)
{
    BluetoothConnectRequest request { std::string(kRobotId), 30, 500 };
    ok(harness.run(commands::bluetooth_connect_device(harness.state, request)));
    auto stored = harness.run(harness.state.active_connection->take());
    if (!stored)
        throw std::runtime_error("no connection stored");
    return std::move(*stored);
}

// The simulator's operations on the robot after its services were discovered.
std::vector<std::string> exchange_operations(Harness const& harness)
{
    auto operations = harness.operations_on(kRobotAddress);
    auto discovered = std::find(operations.begin(), operations.end(), "discover_services");
    return std::vector<std::string>(discovered + 1, operations.end());
}

Task<ErrorOr<std::optional<BluetoothProtocolSummary>>> clear_exchange(
    BluetoothOperation operation, ActiveBluetoothConnection connection, Duration response)
{
    CO_TRY_ASSIGN(auto receiver, co_await commands::open_notification_channel(operation, connection));
    auto id = commands::protocol_command_id("wifi-clear");
    CO_TRY_ASSIGN(auto request, commands::encode_protocol_message(commands::build_protocol_request(protocol::wifi_clear, id)));
    ReplyPredicate accepts = [id](BluetoothProtocolSummary const& reply) { return commands::matches_wifi_clear_ack(id, reply); };
    co_return co_await commands::exchange_protocol_message(operation, connection, receiver, std::move(request), response, accepts);
}

constexpr std::string_view kAcknowledgingRobot
    = R"({"on": {"cfg.wifi.clear": [{"send": {"type": "sys.ack", "data": {"type": "cfg.wifi.clear", "command_id": "$command_id"}}}]}})";

TEST(Exchange, ReadsRepliesFromNotificationsWhenTheCharacteristicCanSendThemElseFromItsValue)
{
    struct Case {
        char const* situation;
        char const* properties;
        std::optional<std::string> reply;
        std::vector<std::string> operations;
        std::string write_kind;
    };
    Case const cases[] = {
        { "neither notify nor indicate", R"("read", "write")", std::nullopt, { "write", "read", "read" }, "with_response" },
        { "indicate only", R"("read", "write", "indicate")", "sys.ack", { "subscribe", "notifications", "write", "read" }, "with_response" },
        { "write without response preferred", R"("read", "write", "write-without-response", "notify")", "sys.ack",
            { "subscribe", "notifications", "write", "read" }, "without_response" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.situation);
        auto gatt = fmt::format(R"("gatt": [{{"uuid": "00ff", "characteristics": [{{"uuid": "ff01", "properties": [{}]}}]}}],)", test.properties);
        Harness harness(robot_scenario(kAcknowledgingRobot, gatt));
        auto connection = connect_robot(harness);

        auto reply = harness.run(clear_exchange(harness.state.begin_operation(), connection, 300ms));

        ASSERT_THAT(reply, IsOk());
        EXPECT_EQ(*reply ? std::optional((*reply)->type) : std::optional<std::string> {}, test.reply);
        EXPECT_EQ(exchange_operations(harness), test.operations);
        for (auto const& call : harness.simulator().calls()) {
            if (call.operation == "write") {
                EXPECT_TRUE(call.detail.starts_with(test.write_kind + " ")) << call.detail;
            }
        }
    }
}

TEST(Exchange, ARefusalInTheValueEndsItBeforeAnyWait)
{
    Harness harness(robot_scenario(R"({"initial_value": "{\"type\":\"sys.nack\",\"data\":{\"reason\":\"busy\"}}"})"));
    auto connection = connect_robot(harness);
    auto const started = std::chrono::steady_clock::now();

    auto reply = harness.run(clear_exchange(harness.state.begin_operation(), connection, 30s));

    EXPECT_THAT(reply, ErrorMessage("busy"));
    EXPECT_THAT(std::chrono::steady_clock::now() - started, Le(5s));
    EXPECT_THAT(exchange_operations(harness), ElementsAre("subscribe", "notifications", "write", "read"));
}

Task<ErrorOr<bool>> channel_opened(BluetoothState state, ActiveBluetoothConnection connection, std::optional<Duration> cancel_after)
{
    auto operation = state.begin_operation();
    if (cancel_after)
        shared::async::spawn_detached(co_await asio::this_coro::executor, cancel_later(state, *cancel_after), "cancel");
    CO_TRY_ASSIGN(auto receiver, co_await commands::open_notification_channel(operation, connection));
    co_return receiver != nullptr;
}

TEST(NotificationChannel, AFailedSetUpMeansReadModeUnlessTheOperationWasCancelled)
{
    struct Case {
        char const* situation;
        char const* behaviour;
        std::optional<Duration> cancel_after;
        std::variant<bool, std::string> outcome; // whether a channel opened, or the failure
    };
    Case const cases[] = {
        { "set up", "{}", std::nullopt, true },
        { "subscribe refused", R"({"subscribe": {"fail": "GATT busy"}})", std::nullopt, false },
        { "subscribe unanswered", R"({"subscribe": {"hang": true}})", std::nullopt, false },
        { "stream refused", R"({"notifications": {"fail": "no stream"}})", std::nullopt, false },
        { "subscribe refused after a cancel", R"({"subscribe": {"delay_ms": 100, "fail": "GATT busy"}})", 20ms,
            "Bluetooth operation cancelled." },
        { "stream cancelled", R"({"notifications": {"hang": true}})", 20ms, "Bluetooth operation cancelled." },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.situation);
        Harness harness(robot_scenario("{}", fmt::format(R"("behaviour": {},)", test.behaviour)));
        auto connection = connect_robot(harness);

        auto opened = harness.run(channel_opened(harness.state, connection, test.cancel_after));

        if (auto const* expected = std::get_if<bool>(&test.outcome))
            EXPECT_THAT(opened, IsOkAndHolds(*expected));
        else
            EXPECT_THAT(opened, ErrorMessage(std::get<std::string>(test.outcome)));
    }
}

TEST(ReceiveLoop, EndsWithTheAcceptedReplyTheHandlersFailureTheDeadlineOrAClosedChannel)
{
    struct Case {
        char const* situation;
        std::vector<std::string> items;
        bool closed;
        bool stale;
        Duration duration;
        std::variant<ReceivedMessage::Kind, std::string> outcome;
        std::optional<std::string> accepted_type;
    };
    Case const cases[] = {
        { "accepted after replies that are no messages or pass", { "not json", "[1]", R"({"type":7})", R"({"type":"evt.other"})", R"({"type":"sys.ack"})" },
            false, false, 5s, ReceivedMessage::Kind::Accepted, "sys.ack" },
        { "failed by the handler", { R"({"type":"sys.nack","data":{"reason":"refused"}})", R"({"type":"sys.ack"})" }, false, false, 5s,
            "refused", std::nullopt },
        { "nothing within the duration", {}, false, false, 100ms, ReceivedMessage::Kind::DeadlinePassed, std::nullopt },
        { "closed channel", { R"({"type":"evt.other"})" }, true, false, 30s, ReceivedMessage::Kind::ChannelClosed, std::nullopt },
        { "stale operation", { R"({"type":"sys.ack"})" }, false, true, 5s, "Bluetooth operation cancelled.", std::nullopt },
    };
    MessageHandler handler = [](BluetoothProtocolSummary const& reply) {
        if (reply.type == protocol::ack)
            return MessageVerdict::accept();
        if (reply.type == protocol::nack)
            return MessageVerdict::fail(reply.reason.value_or(""));
        return MessageVerdict::pass();
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.situation);
        Harness harness(robot_scenario("{}"));
        auto channel = std::make_shared<MessageChannel>(harness.runtime.executor());
        for (auto const& item : test.items)
            channel->push(item);
        if (test.closed)
            channel->close();
        auto operation = harness.state.begin_operation();
        if (test.stale)
            harness.state.begin_operation();
        auto const started = std::chrono::steady_clock::now();

        auto received = harness.run(commands::await_protocol_message(operation, channel, test.duration, handler));

        // Only the deadline waits the whole duration.
        auto const elapsed = std::chrono::steady_clock::now() - started;
        if (test.outcome == decltype(test.outcome)(ReceivedMessage::Kind::DeadlinePassed))
            EXPECT_GE(elapsed, test.duration);
        else
            EXPECT_LT(elapsed, test.duration);
        if (auto const* failure = std::get_if<std::string>(&test.outcome)) {
            EXPECT_THAT(received, ErrorMessage(*failure));
            continue;
        }
        ASSERT_THAT(received, IsOk());
        EXPECT_EQ(received->kind, std::get<ReceivedMessage::Kind>(test.outcome));
        EXPECT_EQ(received->summary ? std::optional(received->summary->type) : std::optional<std::string> {}, test.accepted_type);
    }
}

}
}
