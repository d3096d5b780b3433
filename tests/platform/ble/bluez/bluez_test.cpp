#include "platform/ble/bluez/bluez_central.h"

#include "modules/bluetooth/connect.h"
#include "modules/bluetooth/protocol.h"
#include "modules/bluetooth/provision.h"
#include "modules/bluetooth/scan.h"
#include "private_bluez.h"
#include "shared/json.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

namespace kestrin::platform::ble::bluez::testing {
namespace {

namespace asio = boost::asio;
namespace bluetooth = kestrin::modules::bluetooth;
using namespace std::chrono_literals;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using shared::json::Json;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char const* kRobotAddress = "C0:FF:EE:00:3F:2A";

template<typename T>
T ok(ErrorOr<T> result)
{
    if (!result)
        throw std::runtime_error(result.error().message);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

PeripheralId robot_id() { return peripheral_id_for_address(*Address::parse(kRobotAddress)); }

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

bool handled(FakeBluetoothd const& bluetoothd, std::string const& call) { return bluetoothd.output().wait_for_line(call, 5s); }

// Scans until the robot is heard, then hands out its peripheral.
Task<ErrorOr<std::shared_ptr<BlePeripheral>>> find_robot(std::shared_ptr<BleCentral> central)
{
    auto manager = co_await central->create_manager();
    CO_TRY_ASSIGN(auto adapters, co_await manager->adapters());
    if (adapters.empty())
        co_return Error::from_message("no adapter");
    auto adapter = adapters.front();
    CO_TRY_ASSIGN(auto events, co_await adapter->events());
    CO_TRY(co_await adapter->start_scan());
    while (true) {
        auto next = co_await events->next(10s);
        if (next.kind != Stream<CentralEvent>::Next::Kind::Item)
            co_return Error::from_message("the robot was not heard");
        if (next.item->peripheral == robot_id())
            break;
    }
    CO_TRY(co_await adapter->stop_scan());
    co_return co_await adapter->peripheral(robot_id());
}

// Reassembles the robot's JSON messages from the notifications of its protocol characteristic.
Task<std::vector<Json>> receive_messages(std::shared_ptr<Stream<Notification>> stream, std::size_t count)
{
    std::vector<Json> messages;
    std::string pending;
    while (messages.size() < count) {
        auto next = co_await stream->next(10s);
        if (next.kind != Stream<Notification>::Next::Kind::Item)
            break;
        if (next.item->characteristic != Uuid::from_u16(0xff01))
            continue;
        pending.append(next.item->value.begin(), next.item->value.end());
        if (auto message = shared::json::parse(pending)) {
            messages.push_back(std::move(*message));
            pending.clear();
        }
    }
    co_return messages;
}

class Bluez : public ::testing::Test {
protected:
    template<typename T>
    T run(Task<T> task)
    {
        return asio::co_spawn(shared::async::serialised(runtime.executor()), std::move(task), asio::use_future).get();
    }

    // The robot, connected and with its services discovered.
    std::shared_ptr<BlePeripheral> connect_robot()
    {
        auto robot = ok(run(find_robot(make_central())));
        ok(run(robot->connect(5000ms)));
        ok(run(robot->discover_services(5000ms)));
        return robot;
    }

    bluetooth::BluetoothState scan_state()
    {
        bluetooth::BluetoothContext context { make_central() };
        context.scan_log = [log = scan_log](std::string const& line) {
            std::lock_guard lock(log->mutex);
            log->lines.push_back(line);
        };
        return bluetooth::BluetoothState(runtime.executor(), std::move(context));
    }

    struct Log {
        std::mutex mutex;
        std::vector<std::string> lines;
    };

    Watchdog watchdog { 120s };
    std::shared_ptr<Log> scan_log { std::make_shared<Log>() };
    shared::async::Runtime runtime { 2 };
};

TEST_F(Bluez, ScanFindsWhatItHearsAndALaterSessionFindsTheRobotByItsId)
{
    PrivateBus bus;
    FakeBluetoothd bluetoothd(bus.address());

    auto devices = run(bluetooth::commands::scan_devices(scan_state(), 1500, std::nullopt));

    ASSERT_THAT(devices, IsOk());
    std::vector<std::string> listed;
    for (auto const& device : *devices)
        listed.push_back(shared::json::dump_compact(device.to_json()));
    // The paired speaker that BlueZ knows but no scan hears is left out.
    EXPECT_THAT(listed, ElementsAre(
        R"({"id":"00000000-0000-0000-0000-c0ffee003f2a","address":"C0:FF:EE:00:3F:2A","name":"REZ_AVIDE_3F2A","rssi":-48,"isKestrin":true,"kestrinDeviceId":"LV-3F2A-0000-C0FF-EE01"})",
        R"({"id":"00000000-0000-0000-0000-5a1122334455","address":"5A:11:22:33:44:55","name":"Headphones","rssi":-62,"isKestrin":false,"kestrinDeviceId":null})",
        R"({"id":"00000000-0000-0000-0000-7a0000000007","address":"7A:00:00:00:00:07","name":null,"rssi":-80,"isKestrin":false,"kestrinDeviceId":null})"));
    EXPECT_TRUE(handled(bluetoothd, "call SetDiscoveryFilter Transport=le"));
    EXPECT_TRUE(handled(bluetoothd, "call StartDiscovery"));
    EXPECT_TRUE(handled(bluetoothd, "call StopDiscovery"));

    auto later = [](std::shared_ptr<BleCentral> central) -> Task<ErrorOr<std::shared_ptr<BlePeripheral>>> {
        auto manager = co_await central->create_manager();
        CO_TRY_ASSIGN(auto adapters, co_await manager->adapters());
        co_return co_await adapters.front()->peripheral(robot_id());
    };
    auto robot = run(later(make_central()));
    ASSERT_THAT(robot, IsOk());
    EXPECT_EQ((*robot)->address().text(), kRobotAddress);
    auto properties = run((*robot)->properties());
    ASSERT_THAT(properties, IsOk());
    ASSERT_TRUE(properties->has_value());
    EXPECT_EQ((*properties)->device_name, "REZ_AVIDE_3F2A");
}

TEST_F(Bluez, AScanFindsWhatAnotherClientsDiscoveryAlreadyHears)
{
    PrivateBus bus;
    // BlueZ then neither forgets nor announces again the devices it hears.
    FakeBluetoothd bluetoothd(bus.address(), { "--other-discovery" });

    auto devices = run(bluetooth::commands::scan_devices(scan_state(), 1000, std::nullopt));

    ASSERT_THAT(devices, IsOk());
    std::vector<std::string> addresses;
    for (auto const& device : *devices)
        addresses.push_back(device.address);
    EXPECT_THAT(addresses, ElementsAre(kRobotAddress, "5A:11:22:33:44:55", "7A:00:00:00:00:07"));
}

TEST_F(Bluez, TheRobotAnswersThroughAnAcquiredNotificationSocket)
{
    PrivateBus bus;
    FakeBluetoothd bluetoothd(bus.address());
    auto robot = connect_robot();

    auto const cccd = Uuid::from_u16(0x2902);
    EXPECT_THAT(robot->characteristics(), ElementsAre(
        Characteristic { Uuid::from_u16(0x2a19), Uuid::from_u16(0x180f), property::read | property::notify, { cccd } },
        Characteristic { Uuid::from_u16(0xff01), Uuid::from_u16(0x00ff), property::read | property::write | property::notify, { cccd } }));
    auto protocol = robot->characteristics().at(1);
    ASSERT_THAT(run(robot->subscribe(protocol)), IsOk());
    EXPECT_TRUE(handled(bluetoothd, "call AcquireNotify 0000ff01-0000-1000-8000-00805f9b34fb"));
    auto stream = ok(run(robot->notifications()));

    ::testing::internal::CaptureStderr();
    auto const command_id = bluetooth::commands::protocol_command_id("wifi-set");
    auto const request = ok(bluetooth::commands::encode_protocol_message(
        bluetooth::commands::build_wifi_set_payload("Home", "hunter2-secret", command_id)));
    ASSERT_THAT(run(robot->write(protocol, bytes_of(request), WriteType::WithResponse)), IsOk());
    auto messages = run(receive_messages(stream, 3));
    ASSERT_EQ(messages.size(), 3u);
    std::vector<bool> answers;
    for (auto const& message : messages) {
        auto summary = bluetooth::commands::expand_protocol_summary(shared::json::dump_compact(message));
        ASSERT_TRUE(summary.has_value());
        answers.push_back(bluetooth::commands::wifi_status_can_answer_set_request(*summary, command_id));
    }
    // The acknowledgement, "connecting", then the final status of this very request.
    EXPECT_THAT(answers, ElementsAre(false, false, true));
    EXPECT_EQ(messages[2]["data"]["status"], "connected");
    EXPECT_TRUE(handled(bluetoothd, "call WriteValue type=request request=cfg.wifi.set"));

    // A read refreshes BlueZ's cached value; it must not come back as a notification.
    auto value = run(robot->read(protocol));
    ASSERT_THAT(value, IsOk());
    EXPECT_THAT(*value, Not(IsEmpty()));
    EXPECT_EQ(run(stream->next(500ms)).kind, Stream<Notification>::Next::Kind::TimedOut);

    EXPECT_THAT(run(robot->write(protocol, bytes_of(request), WriteType::WithoutResponse)),
        ErrorMessage("Operation is not supported (org.bluez.Error.NotSupported)"));
    EXPECT_TRUE(handled(bluetoothd, "call WriteValue type=command request=cfg.wifi.set"));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("hunter2-secret")));

    ASSERT_THAT(run(robot->unsubscribe(protocol)), IsOk());
    EXPECT_TRUE(handled(bluetoothd, "closed notification socket 0000ff01-0000-1000-8000-00805f9b34fb"));
    ASSERT_THAT(run(robot->disconnect()), IsOk());
    EXPECT_EQ(run(stream->next(5s)).kind, Stream<Notification>::Next::Kind::Closed);
    EXPECT_THAT(run(robot->is_connected()), ::testing::Optional(false));
}

TEST_F(Bluez, ACharacteristicThatOnlyIndicatesAnswersThroughValueChanges)
{
    PrivateBus bus;
    FakeBluetoothd bluetoothd(bus.address(), { "--flags", "read,write,indicate" });
    auto robot = connect_robot();
    auto protocol = robot->characteristics().at(1);
    EXPECT_EQ(protocol.properties, property::read | property::write | property::indicate);

    ASSERT_THAT(run(robot->subscribe(protocol)), IsOk());
    auto stream = ok(run(robot->notifications()));
    auto const request = ok(bluetooth::commands::encode_protocol_message(
        bluetooth::commands::build_protocol_request("cfg.wifi.get", bluetooth::commands::protocol_command_id("wifi-get"))));
    ASSERT_THAT(run(robot->write(protocol, bytes_of(request), WriteType::WithResponse)), IsOk());
    auto messages = run(receive_messages(stream, 2));

    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["type"], "sys.ack");
    EXPECT_EQ(messages[1]["data"]["status"], "unconfigured");
    EXPECT_TRUE(handled(bluetoothd, "call StartNotify 0000ff01-0000-1000-8000-00805f9b34fb"));
    auto calls = bluetoothd.output().all();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "call AcquireNotify 0000ff01-0000-1000-8000-00805f9b34fb"), 0);
}

// BlueZ announces the value of every read as a change of Value, the way indications of a characteristic that
// cannot hand out a notification socket arrive too. The provisioning reads the value between its requests and
// waits, so the announcements fall in the middle of the robot's chunked replies. When a piece of a reply crosses
// the read, the client learns of that piece only after it asked for the value, and an announcement after the
// reply may come only after the next piece. A robot that keeps a value of its own, whatever it notifies, leaves
// BlueZ's cached value stale before every read: the announcement then repeats nothing.
TEST_F(Bluez, AnIndicatingRobotIsProvisionedOverChunkedRepliesWhileItsValueIsRead)
{
    struct Case {
        std::string announce;
        bool crossing;
        // A value the robot keeps whatever it sends: BlueZ's cached value, the last piece sent, differs from it.
        std::optional<std::string> stored;
    };
    std::string const ssid = "\u6211\u7684\u5bb6";
    for (auto const& [announce, crossing, stored] : { Case { "before", false }, Case { "after", false }, Case { "before", true },
             Case { "after", true }, Case { "before", false, "ready" }, Case { "after", false, "ready" }, Case { "before", false, "{\"type\":\"sys.rea" } }) {
        SCOPED_TRACE("a read announces its value " + announce + " replying" + (crossing ? ", crossed by a piece" : "") + (stored ? ", stored " + *stored : ""));
        PrivateBus bus;
        std::vector<std::string> options { "--flags", "read,write,indicate", "--chunk", "8", "--chunk-gap-ms", "10", "--read-announce", announce };
        if (crossing)
            options.push_back("--read-crossing");
        if (stored)
            options.insert(options.end(), { "--stored-value", *stored });
        FakeBluetoothd bluetoothd(bus.address(), options);
        auto state = scan_state();
        bluetooth::BluetoothConnectRequest connect { robot_id().text(), 1000, 5000 };
        ASSERT_THAT(run(bluetooth::commands::bluetooth_connect_device(state, connect)), IsOk());

        bluetooth::BluetoothProvisionRequest request { robot_id().text(), ssid, "hunter2-secret" };
        auto result = run(bluetooth::commands::bluetooth_provision_wifi(state, request));

        ASSERT_THAT(result, IsOk());
        ASSERT_TRUE(result->status.has_value());
        EXPECT_EQ(result->status->status, "connected");
        EXPECT_EQ(result->status->ssid, ssid);
        EXPECT_EQ(result->settings.clear_existing, false) << "the robot answered the query with \"unconfigured\"";
        // A read lands between the first and the second piece of the acknowledgement.
        ASSERT_TRUE(result->ack.has_value());
        EXPECT_EQ(result->ack->type, "sys.ack");
        auto calls = bluetoothd.output().all();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "call ReadValue 0000ff01-0000-1000-8000-00805f9b34fb"), 2);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "read crossed a notification"), crossing ? 2 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "call AcquireNotify 0000ff01-0000-1000-8000-00805f9b34fb"), 0);
    }
}

TEST_F(Bluez, AnAdapterThatIsPoweredOffRefusesTheScan)
{
    PrivateBus bus;
    FakeBluetoothd bluetoothd(bus.address(), { "--powered", "off" });

    EXPECT_THAT(run(bluetooth::commands::scan_devices(scan_state(), 500, std::nullopt)),
        ErrorMessage("Bluetooth adapter is not powered on (PoweredOff). Turn on Bluetooth and try again."));

    auto start = [](std::shared_ptr<BleCentral> central) -> Task<ErrorOr<void>> {
        auto manager = co_await central->create_manager();
        CO_TRY_ASSIGN(auto adapters, co_await manager->adapters());
        co_return co_await adapters.front()->start_scan();
    };
    EXPECT_THAT(run(start(make_central())), ErrorMessage("Resource Not Ready (org.bluez.Error.NotReady)"));
}

TEST_F(Bluez, WithoutBluezTheAdaptersCannotBeListed)
{
    PrivateBus bus;

    EXPECT_THAT(run(bluetooth::commands::scan_devices(scan_state(), 500, std::nullopt)),
        ErrorMessage(AllOf(StartsWith("Failed to list Bluetooth adapters: cannot reach BlueZ: "), HasSubstr("org.bluez"))));
}

TEST_F(Bluez, WithoutASystemBusTheAdaptersCannotBeListed)
{
    kestrin::testing::TempDir nowhere;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (nowhere / "missing").string()).c_str(), 1);

    EXPECT_THAT(run(bluetooth::commands::scan_devices(scan_state(), 500, std::nullopt)),
        ErrorMessage(StartsWith("Failed to list Bluetooth adapters: cannot connect to the D-Bus system bus: ")));
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(Bluez, AConnectThatTakesTooLongIsCalledOff)
{
    PrivateBus bus;
    FakeBluetoothd bluetoothd(bus.address(), { "--connect", "hang" });
    auto robot = ok(run(find_robot(make_central())));

    EXPECT_THAT(run(robot->connect(300ms)), ErrorMessage("connection timed out after 300 ms"));
    EXPECT_TRUE(handled(bluetoothd, "call Disconnect C0:FF:EE:00:3F:2A"));
}

TEST_F(Bluez, AnAbandonedCallLetsItsCallerGoAtOnce)
{
    PrivateBus bus;
    FakeBluetoothd bluetoothd(bus.address(), { "--connect", "hang" });
    auto robot = ok(run(find_robot(make_central())));

    // Its own limit is far beyond the watchdog's: only abandoning it ends the race.
    auto race = [](std::shared_ptr<BlePeripheral> robot) -> Task<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        shared::async::Timer timer(co_await asio::this_coro::executor);
        timer.expires_after(200ms);
        auto winner = co_await (robot->connect(std::chrono::hours(1)) || timer.async_wait(shared::async::use_tuple));
        co_return winner.index();
    };
    EXPECT_EQ(run(race(robot)), 1u);
    EXPECT_TRUE(handled(bluetoothd, "call Connect C0:FF:EE:00:3F:2A"));
    // The session goes on serving calls.
    EXPECT_THAT(run(robot->is_connected()), ::testing::Optional(false));
}

TEST_F(Bluez, WhenBluezGoesAwayTheNotificationStreamEnds)
{
    PrivateBus bus;
    FakeBluetoothd bluetoothd(bus.address());
    auto robot = connect_robot();
    ASSERT_THAT(run(robot->subscribe(robot->characteristics().at(1))), IsOk());
    auto stream = ok(run(robot->notifications()));

    bluetoothd.kill();

    EXPECT_EQ(run(stream->next(10s)).kind, Stream<Notification>::Next::Kind::Closed);
}

}
}
