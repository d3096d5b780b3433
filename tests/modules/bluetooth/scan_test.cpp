#include "modules/bluetooth/operations.h"
#include "modules/bluetooth/scan.h"

#include "harness.h"

#include <fmt/format.h>

namespace kestrin::modules::bluetooth::testing {
namespace {

using commands::bluetooth_cancel_operation;
using commands::bluetooth_scan_devices;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<std::string> names_of(std::vector<BluetoothDeviceSummary> const& devices)
{
    std::vector<std::string> names;
    for (auto const& device : devices)
        names.push_back(device.name.value_or("<unnamed>"));
    return names;
}

bool logged(Harness const& harness, std::string const& line)
{
    auto lines = harness.log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The scan ends when the simulated adapter's events do, once the late peripheral has appeared: its duration is only a
// bound that a loaded machine never reaches.
constexpr std::string_view kNeighbourhood = R"({"adapters": [{"events_end": true, "peripherals": [
  {"address": "AA:00:00:00:00:01", "name": "Alpha", "rssi": -30},
  {"address": "AA:00:00:00:00:02", "name": "REZ_AVIDE_12", "rssi": -70, "events": ["Discovered", "Rssi", "ServiceData"]},
  {"address": "AA:00:00:00:00:03", "rssi": -40, "services": ["00ff"], "service_data": {"00ff": "0100a1b2c3d4e5f60718"}, "events": []},
  {"address": "AA:00:00:00:00:04", "name": "alpha", "rssi": -30, "listed": false, "appear_after_ms": 20},
  {"address": "AA:00:00:00:00:05", "name": "Slow", "behaviour": {"properties": {"hang": true}}}
]}]})";

// Limits that no simulated call that answers comes near on a loaded machine; a hanging properties read still ends at
// its own.
BluetoothTimings unhurried_timings()
{
    auto timings = short_timings();
    for (auto limit : { &BluetoothTimings::manager_creation, &BluetoothTimings::adapter_lookup, &BluetoothTimings::adapter_state,
             &BluetoothTimings::event_subscription, &BluetoothTimings::scan_start, &BluetoothTimings::scan_results,
             &BluetoothTimings::peripheral_lookup, &BluetoothTimings::stop_scan, &BluetoothTimings::clear_peripherals })
        timings.*limit = 10s;
    timings.properties_read = 2s;
    return timings;
}

TEST(ScanDevices, ListsEveryPeripheralOnceRobotsFirst)
{
    Harness harness(kNeighbourhood, unhurried_timings());
    auto devices = harness.run(bluetooth_scan_devices(harness.state, 60000, std::nullopt));
    ASSERT_THAT(devices, IsOk());

    shared::json::OrderedJson json = shared::json::OrderedJson::array();
    for (auto const& device : *devices)
        json.push_back(device.to_json());
    EXPECT_EQ(shared::json::dump_compact(json),
        R"([{"id":"00000000-0000-0000-0000-aa0000000003","address":"AA:00:00:00:00:03","name":null,"rssi":-40,"isKestrin":true,"kestrinDeviceId":"LV-A1B2-C3D4-E5F6-0718"},)"
        R"({"id":"00000000-0000-0000-0000-aa0000000002","address":"AA:00:00:00:00:02","name":"REZ_AVIDE_12","rssi":-70,"isKestrin":true,"kestrinDeviceId":null},)"
        R"({"id":"00000000-0000-0000-0000-aa0000000001","address":"AA:00:00:00:00:01","name":"Alpha","rssi":-30,"isKestrin":false,"kestrinDeviceId":null},)"
        R"({"id":"00000000-0000-0000-0000-aa0000000004","address":"AA:00:00:00:00:04","name":"alpha","rssi":-30,"isKestrin":false,"kestrinDeviceId":null},)"
        R"({"id":"00000000-0000-0000-0000-aa0000000005","address":"AA:00:00:00:00:05","name":null,"rssi":null,"isKestrin":false,"kestrinDeviceId":null}])");

    EXPECT_THAT(harness.log(),
        ElementsAre("[KestrinBluetooth] scan request started: generation=1, timeout_ms=Some(60000), name_filter=None",
            "[KestrinBluetooth] initializing Bluetooth manager", "[KestrinBluetooth] found 1 Bluetooth adapter(s)",
            "[KestrinBluetooth] adapter state: PoweredOn", "[KestrinBluetooth] scan started for 60000ms",
            "[KestrinBluetooth] scan event collection finished with 4 unique peripheral(s)",
            "[KestrinBluetooth] scan result collection finished with 5 total unique peripheral(s)",
            "[KestrinBluetooth] summarizing 5 peripheral(s)",
            R"([KestrinBluetooth] device accepted: id=00000000-0000-0000-0000-aa0000000001, name=Some("Alpha"), rssi=Some(-30), is_kestrin=false)",
            R"([KestrinBluetooth] device accepted: id=00000000-0000-0000-0000-aa0000000002, name=Some("REZ_AVIDE_12"), rssi=Some(-70), is_kestrin=true)",
            R"([KestrinBluetooth] device accepted: id=00000000-0000-0000-0000-aa0000000005, name=None, rssi=None, is_kestrin=false)",
            R"([KestrinBluetooth] device accepted: id=00000000-0000-0000-0000-aa0000000004, name=Some("alpha"), rssi=Some(-30), is_kestrin=false)",
            R"([KestrinBluetooth] device accepted: id=00000000-0000-0000-0000-aa0000000003, name=None, rssi=Some(-40), is_kestrin=true)",
            "[KestrinBluetooth] scan request finished with 5 device(s)"));

    // Events are subscribed before the scan starts, on a cleared cache; the adapter's list is read after the stop.
    EXPECT_THAT(harness.operations_on("adapter0"),
        ElementsAre("state", "events", "stop_scan", "clear_peripherals", "start_scan", "stop_scan", "peripherals"));
}

TEST(ScanDevices, TheNameFilterKeepsNamedDevicesContainingIt)
{
    constexpr std::string_view scenario = R"({"adapters": [{"peripherals": [
      {"address": "AA:00:00:00:00:01", "name": "REZ_AVIDE_12", "rssi": -50},
      {"address": "AA:00:00:00:00:02", "rssi": -40, "services": ["00ff"]},
      {"address": "AA:00:00:00:00:03", "local_name": "Speaker", "rssi": -60}]}]})";
    struct Case {
        std::optional<std::string> filter;
        std::vector<std::string> kept;
        std::string logged_filter;
    };
    Case const cases[] = {
        { std::nullopt, { "<unnamed>", "REZ_AVIDE_12", "Speaker" }, "None" },
        { "   ", { "<unnamed>", "REZ_AVIDE_12", "Speaker" }, R"(Some("   "))" },
        { "avide", { "REZ_AVIDE_12" }, R"(Some("avide"))" },
        { " SPEAK\t", { "Speaker" }, R"(Some(" SPEAK\t"))" },
        { "a\"b\\", {}, R"(Some("a\"b\\"))" },
    };
    for (auto const& [filter, kept, logged_filter] : cases) {
        Harness harness(scenario);
        auto devices = harness.run(bluetooth_scan_devices(harness.state, 30, filter));
        ASSERT_THAT(devices, IsOk());
        EXPECT_THAT(names_of(*devices), ElementsAreArray(kept)) << logged_filter;
        EXPECT_EQ(harness.log().front(),
            "[KestrinBluetooth] scan request started: generation=1, timeout_ms=Some(30), name_filter=" + logged_filter);
        if (filter == "avide") {
            EXPECT_TRUE(logged(harness,
                "[KestrinBluetooth] device filtered: id=00000000-0000-0000-0000-aa0000000002, name=None, rssi=Some(-40), is_kestrin=true"));
        }
    }
}

TEST(ScanDevices, EveryStepFailsWithItsOwnText)
{
    struct Case {
        std::string central_behaviour;
        std::string adapter_behaviour;
        std::string failure;
    };
    Case const cases[] = {
        { R"("create_manager": {"hang": true})", "", "Bluetooth manager initialization timed out." },
        { R"("adapters": {"hang": true})", "", "Bluetooth adapter lookup timed out." },
        { R"("adapters": {"fail": "bus unreachable"})", "", "Failed to list Bluetooth adapters: bus unreachable" },
        { "", R"("state": {"hang": true})", "Bluetooth adapter did not respond while reading its state." },
        { "", R"("state": {"fail": "rfkill"})", "Failed to read Bluetooth adapter state: rfkill" },
        { "", R"("events": {"hang": true})", "Bluetooth scan event subscription timed out." },
        { "", R"("events": {"fail": "no match rule"})", "Failed to subscribe to BLE scan events: no match rule" },
        { "", R"("start_scan": {"hang": true})", "Bluetooth scan did not start in time." },
        { "", R"("start_scan": {"fail": "busy"})", "Failed to start BLE scan: busy" },
        { "", R"("peripherals": {"hang": true})", "Bluetooth scan result collection timed out." },
        { "", R"("peripherals": {"fail": "gone"})", "Failed to read BLE scan results: gone" },
        // Best-effort calls never fail the scan.
        { "", R"("stop_scan": {"hang": true}, "clear_peripherals": {"fail": "nope"})", "" },
    };
    for (auto const& [central_behaviour, adapter_behaviour, failure] : cases) {
        Harness harness(fmt::format(R"({{"behaviour": {{{}}}, "adapters": [{{"behaviour": {{{}}}, "peripherals": [
            {{"address": "AA:00:00:00:00:01", "name": "Robot", "behaviour": {{"lookup": {{"hang": true}}, "properties": {{"fail": "x"}}}}}}]}}]}})",
            central_behaviour, adapter_behaviour));
        auto devices = harness.run(bluetooth_scan_devices(harness.state, 20, std::nullopt));
        if (failure.empty()) {
            ASSERT_THAT(devices, IsOk()) << adapter_behaviour;
            EXPECT_THAT(names_of(*devices), ElementsAre("<unnamed>"));
            continue;
        }
        EXPECT_THAT(devices, ErrorMessage(failure));
        EXPECT_EQ(harness.log().back(), "[KestrinBluetooth] scan request failed: " + failure);
    }
}

TEST(ScanDevices, AnAdapterThatIsNotPoweredOnIsNamed)
{
    for (std::string state : { "PoweredOff", "Unknown" }) {
        Harness harness(fmt::format(R"({{"adapters": [{{"state": "{}"}}]}})", state));
        auto devices = harness.run(commands::scan_devices(harness.state, std::nullopt, std::nullopt));
        auto const text = fmt::format("Bluetooth adapter is not powered on ({}). Turn on Bluetooth and try again.", state);
        EXPECT_THAT(devices, ErrorMessage(text));
        EXPECT_EQ(harness.log().back(), "[KestrinBluetooth] adapter state: " + state);
        EXPECT_THAT(harness.operations_on("adapter0"), ElementsAre("state"));
    }
}

TEST(ScanDevices, UsesTheFirstOfSeveralAdaptersAndNeedsOne)
{
    Harness two(ok(platform::ble::SimCentral::from_file(kestrin::testing::fixtures_dir() / "ble-two-adapters.json")));
    auto devices = two.run(bluetooth_scan_devices(two.state, 20, std::nullopt));
    ASSERT_THAT(devices, IsOk());
    EXPECT_THAT(names_of(*devices), ElementsAre("first adapter device"));
    EXPECT_TRUE(logged(two, "[KestrinBluetooth] found 2 Bluetooth adapter(s)"));
    EXPECT_THAT(two.operations_on("adapter1"), IsEmpty());

    Harness none(R"({"adapters": []})");
    EXPECT_THAT(none.run(bluetooth_scan_devices(none.state, 20, std::nullopt)), ErrorMessage("No Bluetooth adapter was found on this computer."));
    EXPECT_THAT(none.log(),
        ElementsAre("[KestrinBluetooth] scan request started: generation=1, timeout_ms=Some(20), name_filter=None",
            "[KestrinBluetooth] initializing Bluetooth manager", "[KestrinBluetooth] found 0 Bluetooth adapter(s)",
            "[KestrinBluetooth] scan request failed: No Bluetooth adapter was found on this computer."));
}

constexpr std::string_view kOneDevice = R"({"adapters": [{"peripherals": [{"address": "AA:00:00:00:00:01", "name": "REZ_AVIDE_01"}]}]})";

TEST(ScanDevices, ANewerScanCancelsTheRunningOne)
{
    Harness harness(kOneDevice);
    auto first = harness.start(bluetooth_scan_devices(harness.state, 60000, std::nullopt));
    harness.wait_until([&] { return logged(harness, "[KestrinBluetooth] scan started for 60000ms"); });

    auto second = harness.run(bluetooth_scan_devices(harness.state, 20, std::nullopt));
    ASSERT_THAT(second, IsOk());
    EXPECT_THAT(names_of(*second), ElementsAre("REZ_AVIDE_01"));
    EXPECT_THAT(first.get(), ErrorMessage("Bluetooth operation cancelled."));
    EXPECT_TRUE(logged(harness, "[KestrinBluetooth] scan request failed: Bluetooth operation cancelled."));
}

TEST(ScanDevices, TheCancelCommandStopsTheScanFirst)
{
    Harness harness(kOneDevice);
    auto scan = harness.start(bluetooth_scan_devices(harness.state, 60000, std::nullopt));
    harness.wait_until([&] { return logged(harness, "[KestrinBluetooth] scan started for 60000ms"); });

    harness.run(bluetooth_cancel_operation(harness.state));
    EXPECT_THAT(scan.get(), ErrorMessage("Bluetooth operation cancelled."));
    EXPECT_THAT(harness.operations_on("adapter0"), ElementsAre("state", "events", "stop_scan", "clear_peripherals", "start_scan", "stop_scan"));
    EXPECT_THAT(harness.log(), Not(Contains(::testing::HasSubstr("scan event collection finished"))));
}

TEST(ScanDevices, ACancelReachesAStepWaitingOnTheAdapterBeforeItsTimeOut)
{
    // The real limits: the adapter state step would time out after 2 s, the cancellation poll is 250 ms.
    Harness harness(R"({"adapters": [{"behaviour": {"state": {"hang": true}}}]})", BluetoothTimings {});
    auto scan = harness.start(bluetooth_scan_devices(harness.state, std::nullopt, std::nullopt));
    harness.wait_until([&] { return harness.simulator().count("state") == 1; });

    harness.run(bluetooth_cancel_operation(harness.state));
    EXPECT_THAT(scan.get(), ErrorMessage("Bluetooth operation cancelled."));
}

}
}
