#include "modules/bluetooth/connect.h"

#include "harness.h"
#include "modules/bluetooth/operations.h"

namespace kestrin::modules::bluetooth::testing {
namespace {

using commands::bluetooth_connect_device;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using ::testing::Le;

constexpr std::string_view kNotFound = "Unable to find the selected BLE device. Make sure Kestrin is powered on and nearby.";

std::string upper(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string with_gatt(std::string_view services)
{
    return robot_scenario("{}", fmt::format(R"("gatt": {},)", services));
}

std::string with_behaviour(std::string_view behaviour)
{
    return robot_scenario("{}", fmt::format(R"("behaviour": {},)", behaviour));
}

TEST(ConnectDevice, FindsConnectsAndKeepsTheRobotOrDisconnectsItOnFailure)
{
    struct Case {
        char const* situation;
        std::string scenario;
        std::string device_id;
        std::optional<std::string> failure;
        bool connect_called;
        bool disconnect_called;
        Duration connect_timeout { 500ms };
    };
    Case const cases[] = {
        { "found by id", robot_scenario("{}"), std::string(kRobotId), std::nullopt, true, false },
        { "found by address", robot_scenario("{}"), std::string(kRobotAddress), std::nullopt, true, false },
        { "an id in upper case never matches", robot_scenario("{}"), upper(kRobotId), std::string(kNotFound), false, false },
        { "an id with spaces never matches", robot_scenario("{}"), fmt::format(" {}", kRobotId), std::string(kNotFound), false, false },
        { "already connected", robot_scenario("{}", R"("connected": true,)"), std::string(kRobotId), std::nullopt, false, false },
        { "FF01 under another service", with_gatt(R"([{"uuid": "1234", "characteristics": [{"uuid": "ff01", "properties": ["read", "write", "notify"]}]}])"),
            std::string(kRobotId), std::nullopt, true, false },
        { "no FF01", with_gatt(R"([{"uuid": "00ff", "characteristics": [{"uuid": "ff02", "properties": ["read"]}]}])"), std::string(kRobotId),
            "Kestrin BLE protocol characteristic FF01 was not found.", true, true },
        { "state check refused", with_behaviour(R"({"is_connected": {"fail": "gone"}})"), std::string(kRobotId),
            "Failed to read BLE connection state: gone", false, false },
        { "connect refused", with_behaviour(R"({"connect": {"fail": "le-connection-abort-by-local"}})"), std::string(kRobotId),
            "Failed to connect to BLE device: le-connection-abort-by-local", true, true },
        { "connect unanswered", with_behaviour(R"({"connect": {"hang": true}})"), std::string(kRobotId),
            "Failed to connect to BLE device: operation timed out after 50 ms", true, true, 50ms },
        { "discovery refused", with_behaviour(R"({"discover_services": {"fail": "no services"}})"), std::string(kRobotId),
            "Failed to discover Kestrin BLE services: no services", true, true },
        { "Bluetooth off", R"({"adapters": [{"state": "PoweredOff"}]})", std::string(kRobotId),
            "Bluetooth adapter is not powered on (PoweredOff). Turn on Bluetooth and try again.", false, false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.situation);
        Harness harness(test.scenario);
        BluetoothConnectRequest request { test.device_id, 30, static_cast<std::uint64_t>(test.connect_timeout.count()) };

        auto device = harness.run(bluetooth_connect_device(harness.state, request));

        auto stored = harness.run(harness.state.active_connection->take());
        auto operations = harness.operations_on(kRobotAddress);
        EXPECT_EQ(std::count(operations.begin(), operations.end(), "connect"), test.connect_called ? 1 : 0);
        EXPECT_EQ(std::count(operations.begin(), operations.end(), "disconnect"), test.disconnect_called ? 1 : 0);
        if (test.failure) {
            EXPECT_THAT(device, ErrorMessage(*test.failure));
            EXPECT_FALSE(stored);
            continue;
        }
        ASSERT_THAT(device, IsOk());
        EXPECT_EQ(device->id, kRobotId);
        EXPECT_EQ(device->name, "REZ_AVIDE_01");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->device, *device);
        EXPECT_EQ(stored->characteristic.uuid, kestrin_characteristic_uuid());
        EXPECT_EQ(stored->peripheral->address().text(), kRobotAddress);
    }
}

TEST(ConnectDevice, AScanThatFailsAtOnceIsTriedAgainAfterAPauseNotInASpin)
{
    Harness harness(R"({"adapters": [{"state": "PoweredOff"}]})");
    BluetoothConnectRequest request { std::string(kRobotId), 1000, 500 };

    auto device = harness.run(bluetooth_connect_device(harness.state, request));

    EXPECT_THAT(device, ErrorMessage("Bluetooth adapter is not powered on (PoweredOff). Turn on Bluetooth and try again."));
    // One read of the adapter's state per pass, and a pass at most once per cancellation poll while the second
    // runs out (without the pause: tens of thousands).
    auto const polls = 1000ms / harness.state.context->timings.cancellation_poll;
    auto const reads = harness.simulator().count("state");
    EXPECT_GE(reads, 2u);
    EXPECT_LE(reads, static_cast<std::size_t>(polls) + 2);
}

// Cancels once the robot is being connected; on a busy machine the search before it may take any time.
Task<void> cancel_once_connecting(BluetoothState state, platform::ble::SimCentral const& simulator)
{
    shared::async::Timer timer(co_await asio::this_coro::executor);
    while (simulator.count("connect") == 0) {
        timer.expires_after(5ms);
        co_await timer.async_wait(shared::async::use_tuple);
    }
    co_await commands::bluetooth_cancel_operation(state);
}

Task<ErrorOr<BluetoothDeviceSummary>> connect_then_cancel(BluetoothState state, platform::ble::SimCentral const& simulator)
{
    shared::async::spawn_detached(co_await asio::this_coro::executor, cancel_once_connecting(state, simulator), "cancel");
    BluetoothConnectRequest request { std::string(kRobotId), 30, 60000 };
    co_return co_await bluetooth_connect_device(state, request);
}

TEST(ConnectDevice, ACancelDuringTheConnectEndsItSoonAndDisconnects)
{
    Harness harness(with_behaviour(R"({"connect": {"hang": true}})"));
    auto const started = std::chrono::steady_clock::now();

    auto device = harness.run(connect_then_cancel(harness.state, harness.simulator()));

    EXPECT_THAT(device, ErrorMessage("Bluetooth operation cancelled."));
    EXPECT_THAT(std::chrono::steady_clock::now() - started, Le(10s)) << "not the connect time-out";
    harness.wait_until([&] { return harness.simulator().count("disconnect") == 1; });
    EXPECT_FALSE(harness.run(harness.state.active_connection->take()));
}

TEST(ConnectDevice, ASecondConnectDisconnectsTheFirstBeforeSearching)
{
    Harness harness(robot_scenario("{}"));
    BluetoothConnectRequest request { std::string(kRobotId), 30, 500 };
    ASSERT_THAT(harness.run(bluetooth_connect_device(harness.state, request)), IsOk());
    ASSERT_THAT(harness.run(bluetooth_connect_device(harness.state, request)), IsOk());

    auto operations = harness.operations_on(kRobotAddress);
    std::vector<std::string> links;
    for (auto const& operation : operations) {
        if (operation == "is_connected" || operation == "disconnect")
            links.push_back(operation);
    }
    EXPECT_EQ(links, (std::vector<std::string> { "is_connected", "disconnect", "is_connected" }));
    EXPECT_TRUE(harness.run(harness.state.active_connection->take()));
}

TEST(SearchPass, ScansTheTimeLeftRoundedUpToAWholeMillisecondAtMostOnePassLong)
{
    using std::chrono::microseconds;
    BluetoothTimings const timings;
    struct Case {
        microseconds elapsed;
        Duration pass;
    };
    Case const cases[] = {
        { 0us, 2000ms },
        { 3000ms, 1500ms },
        { 4498'200us, 2ms },
        // The last moments before the time-out are one short pass, not passes of no length at all.
        { 4499'700us, 1ms },
        { 4499'999us, 1ms },
        { 4500ms, 500ms },
        { 9000ms, 500ms },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.elapsed.count());
        EXPECT_EQ(commands::search_pass_length(4500ms, test.elapsed, timings), test.pass);
    }
}

}
}
