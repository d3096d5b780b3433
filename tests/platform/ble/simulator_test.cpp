#include "platform/ble/simulator.h"

#include "support/test_support.h"

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

namespace kestrin::platform::ble {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Le;
using namespace std::chrono_literals;

template<typename T>
T run(shared::async::Runtime& runtime, Task<T> task)
{
    return asio::co_spawn(shared::async::serialised(runtime.executor()), std::move(task), asio::use_future).get();
}

// The value of a result that must succeed; a failure ends the test through the exception.
template<typename T>
T ok(ErrorOr<T> result)
{
    if (!result)
        throw std::runtime_error(result.error().message);
    return std::move(*result);
}
void ok(ErrorOr<void> result)
{
    if (!result)
        throw std::runtime_error(result.error().message);
}

std::string text_of(Bytes const& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Task<std::shared_ptr<BlePeripheral>> first_peripheral(std::shared_ptr<BleCentral> central)
{
    auto manager = co_await central->create_manager();
    auto adapters = ok(co_await manager->adapters());
    auto adapter = adapters.front();
    ok(co_await adapter->start_scan());
    auto peripherals = ok(co_await adapter->peripherals());
    co_return peripherals.front();
}

constexpr std::string_view kChattyRobot = R"({"adapters": [{"peripherals": [{
  "address": "C0:FF:EE:00:00:01", "name": "REZ_AVIDE_01",
  "gatt": [{"uuid": "00ff", "characteristics": [
    {"uuid": "ff01", "properties": ["read", "write", "notify"]},
    {"uuid": "ff02", "properties": ["notify"]}]}],
  "robot": {"chunk_size": 7, "echo": true, "on": {"cfg.wifi.set": [
    {"send": {"type": "sys.ack", "data": {"type": "cfg.wifi.set", "command_id": "$command_id"}}},
    {"after_ms": 20, "send": {"type": "evt.wifi.status", "data": {"status": "connected", "ssid": "$ssid", "command_id": "$command_id"}}},
    {"send_hex": "ff fe", "characteristic": "ff02"},
    {"after_ms": 50, "disconnect": true}]}}}]}]})";

struct Conversation {
    std::vector<Notification> notifications;
    std::string value_after_write;
    bool connected_at_end { true };
};

Task<Conversation> provision(std::shared_ptr<BleCentral> central, std::string request)
{
    auto peripheral = co_await first_peripheral(central);
    ok(co_await peripheral->connect(1s));
    ok(co_await peripheral->discover_services(1s));
    auto characteristics = peripheral->characteristics();
    for (auto const& characteristic : characteristics)
        ok(co_await peripheral->subscribe(characteristic));
    auto stream = ok(co_await peripheral->notifications());
    ok(co_await peripheral->write(characteristics[0], bytes_of(request), WriteType::WithResponse));
    Conversation conversation;
    conversation.value_after_write = text_of(ok(co_await peripheral->read(characteristics[0])));
    while (true) {
        auto next = co_await stream->next(5s);
        if (next.kind != Stream<Notification>::Next::Kind::Item)
            break;
        conversation.notifications.push_back(std::move(*next.item));
    }
    conversation.connected_at_end = ok(co_await peripheral->is_connected());
    co_return conversation;
}

TEST(SimulatedRobot, AnswersARequestInChunkedNotificationsThenDropsTheLink)
{
    shared::async::Runtime runtime(2);
    auto central = ok(SimCentral::from_json(kChattyRobot));
    std::string const request = R"({"data":{"command_id":"d-ws-1","password":"pw","ssid":"home"},"type":"cfg.wifi.set"})";
    auto conversation = run(runtime, provision(central, request));

    std::string protocol_text;
    Bytes other;
    std::vector<std::size_t> sizes;
    for (auto const& notification : conversation.notifications) {
        if (notification.characteristic == Uuid::from_u16(0xff01)) {
            protocol_text += text_of(notification.value);
            sizes.push_back(notification.value.size());
        } else {
            other.insert(other.end(), notification.value.begin(), notification.value.end());
        }
    }
    EXPECT_EQ(protocol_text,
        R"({"data":{"command_id":"d-ws-1","type":"cfg.wifi.set"},"type":"sys.ack"})"
        R"({"data":{"command_id":"d-ws-1","ssid":"home","status":"connected"},"type":"evt.wifi.status"})");
    EXPECT_THAT(sizes, Each(Le(7u)));
    EXPECT_THAT(other, ElementsAre(0xff, 0xfe));
    EXPECT_EQ(conversation.value_after_write, request);
    EXPECT_FALSE(conversation.connected_at_end);
    EXPECT_EQ(central->calls().back(), (SimCall { "is_connected", "C0:FF:EE:00:00:01", "" }));
    EXPECT_EQ(central->count("write"), 1u);
}

Task<std::vector<ErrorOr<void>>> misuse(std::shared_ptr<BleCentral> central)
{
    auto peripheral = co_await first_peripheral(central);
    auto const characteristic = Characteristic { Uuid::from_u16(0xff01), Uuid::from_u16(0x00ff), property::read | property::write, {} };
    std::vector<ErrorOr<void>> outcomes;
    outcomes.push_back(co_await peripheral->subscribe(characteristic));
    outcomes.push_back(co_await peripheral->connect(30ms));
    outcomes.push_back(co_await peripheral->write(characteristic, bytes_of("{}"), WriteType::WithResponse));
    co_return outcomes;
}

TEST(SimulatedRobot, RefusesWhatTheHardwareWouldRefuse)
{
    shared::async::Runtime runtime(2);
    auto central = ok(SimCentral::from_json(R"({"adapters": [{"peripherals": [{"address": "C0:FF:EE:00:00:02",
        "behaviour": {"connect": {"hang": true}},
        "gatt": [{"uuid": "00ff", "characteristics": [{"uuid": "ff01", "properties": ["read", "write-without-response"]}]}]}]}]})"));
    auto outcomes = run(runtime, misuse(central));
    EXPECT_THAT(outcomes, ElementsAre(ErrorMessage("peripheral is not connected"), ErrorMessage("operation timed out after 30 ms"),
                              ErrorMessage("peripheral is not connected")));
}

TEST(SimulatedScenario, RefusesUnknownKeysAndOperations)
{
    struct Case {
        std::string_view scenario;
        std::string_view message;
    };
    Case const cases[] = {
        { R"({"adapters": [], "extra": 1})", "invalid simulator scenario: scenario: unknown key \"extra\"" },
        { R"({"adapters": [{"behaviour": {"scan": {"hang": true}}}]})",
            "invalid simulator scenario: adapters[0].behaviour: unknown operation \"scan\"" },
        { R"({"adapters": [{"peripherals": [{"address": "C0:FF:EE:00:00:01", "robot": {"on": {"cfg.wifi.get": [{"after_ms": 1}]}}}]}]})",
            "invalid simulator scenario: adapters[0].peripherals[0].robot.on.cfg.wifi.get[0]: expected exactly one of send, send_text, "
            "send_hex, disconnect" },
    };
    for (auto const& [scenario, message] : cases)
        EXPECT_THAT(SimCentral::from_json(scenario), ErrorMessage(std::string(message)));
}

// The peripheral ids of the first `count` events of a scan ("end" for a closed stream), then whether the stream
// has closed.
Task<std::pair<std::vector<std::string>, bool>> scan_events(std::shared_ptr<BleCentral> central, std::size_t count)
{
    auto manager = co_await central->create_manager();
    auto adapter = ok(co_await manager->adapters()).front();
    auto events = ok(co_await adapter->events());
    ok(co_await adapter->start_scan());
    std::vector<std::string> seen;
    while (seen.size() < count) {
        auto next = co_await events->next(10s);
        if (next.kind != Stream<CentralEvent>::Next::Kind::Item) {
            seen.emplace_back(next.kind == Stream<CentralEvent>::Next::Kind::Closed ? "end" : "timed out");
            break;
        }
        seen.push_back(next.item->peripheral ? next.item->peripheral->text().substr(24) : "none");
    }
    co_return std::pair { seen, events->is_closed() };
}

TEST(SimulatedScenario, AScansEventsEndAfterItsLastAppearanceOnlyWhenAsked)
{
    struct Case {
        std::string_view events_end;
        std::string_view late_peripheral;
        std::vector<std::string> seen;
        bool closed;
    };
    Case const cases[] = {
        { "true", R"(, {"address": "AA:00:00:00:00:02", "appear_after_ms": 20})", { "aa0000000001", "aa0000000002" }, true },
        { "true", "", { "aa0000000001" }, true },
        { "false", R"(, {"address": "AA:00:00:00:00:02", "appear_after_ms": 20})", { "aa0000000001", "aa0000000002" }, false },
    };
    for (auto const& [events_end, late_peripheral, seen, closed] : cases) {
        SCOPED_TRACE(fmt::format("{} {}", events_end, late_peripheral));
        shared::async::Runtime runtime(2);
        auto central = ok(SimCentral::from_json(fmt::format(
            R"({{"adapters": [{{"events_end": {}, "peripherals": [{{"address": "AA:00:00:00:00:01"}}{}]}}]}})", events_end, late_peripheral)));
        auto [events, ended] = run(runtime, scan_events(central, seen.size()));
        EXPECT_EQ(events, seen);
        EXPECT_EQ(ended, closed);
    }
}

Task<std::vector<Stream<int>::Next::Kind>> drain(std::shared_ptr<Stream<int>> stream)
{
    std::vector<Stream<int>::Next::Kind> kinds;
    kinds.push_back((co_await stream->next(10ms)).kind);
    std::thread feeder([stream] {
        std::this_thread::sleep_for(20ms);
        stream->push(1);
        stream->push(2);
        stream->close();
    });
    for (int i = 0; i < 3; ++i)
        kinds.push_back((co_await stream->next(5s)).kind);
    feeder.join();
    co_return kinds;
}

TEST(BleStream, DeliversItemsPushedFromAnotherThreadBeforeReportingTheEnd)
{
    shared::async::Runtime runtime(2);
    auto stream = std::make_shared<Stream<int>>(runtime.executor());
    using Kind = Stream<int>::Next::Kind;
    EXPECT_THAT(run(runtime, drain(stream)), ElementsAre(Kind::TimedOut, Kind::Item, Kind::Item, Kind::Closed));
}

// A D-Bus thread goes on feeding a stream while the runtime it was made on is destroyed, and after; the stream
// itself outlives the runtime too.
TEST(BleStream, AFeederMayOutliveTheRuntimeItRingsAndTheStreamItself)
{
    std::shared_ptr<Stream<int>> stream;
    std::atomic<bool> stop { false };
    std::atomic<int> pushed { 0 };
    std::thread feeder;
    {
        shared::async::Runtime runtime(2);
        stream = std::make_shared<Stream<int>>(runtime.executor());
        // A waiting reader, so that the rings wake it on the runtime.
        shared::async::spawn_detached(runtime.executor(), [](std::shared_ptr<Stream<int>> stream) -> Task<void> {
            while ((co_await stream->next(1h)).kind != Stream<int>::Next::Kind::Closed) { }
        }(stream), "reader");
        feeder = std::thread([&] {
            while (!stop) {
                stream->push(1);
                // Keeps the queue short once nobody reads.
                (void)stream->try_pop();
                ++pushed;
            }
        });
        EXPECT_TRUE(kestrin::testing::eventually([&] { return pushed.load() > 1000; }));
    }
    int const before = pushed;
    EXPECT_TRUE(kestrin::testing::eventually([&] { return pushed.load() > before + 1000; }));
    stop = true;
    feeder.join();
    stream.reset();
}


}
}
