#include "modules/bluetooth/connect.h"

#include "modules/bluetooth/operations.h"
#include "modules/bluetooth/scan.h"
#include "modules/bluetooth/step.h"

#include <algorithm>

namespace kestrin::modules::bluetooth::commands {

using platform::ble::BleAdapter;
using platform::ble::BlePeripheral;
using platform::ble::Characteristic;

namespace {

// Connects unless `connected`, discovers the services and finds the protocol characteristic.
Task<ErrorOr<Characteristic>> open_protocol_link(
    BluetoothOperation operation, std::shared_ptr<BlePeripheral> peripheral, bool connected, Duration connect_timeout)
{
    // The library applies the limits of the connect and the discovery and fails with its own time-out text.
    if (!connected) {
        auto connect = [peripheral, connect_timeout] { return peripheral->connect(connect_timeout); };
        CO_TRY(co_await run_bluetooth_step(operation, std::nullopt, {}, "Failed to connect to BLE device: ", connect));
    }
    auto discover = [peripheral, connect_timeout] { return peripheral->discover_services(connect_timeout); };
    CO_TRY(co_await run_bluetooth_step(operation, std::nullopt, {}, "Failed to discover Kestrin BLE services: ", discover));
    CO_TRY_ASSIGN(auto characteristic, find_protocol_characteristic(*peripheral));
    CO_TRY(check_cancelled(operation));
    co_return characteristic;
}

}

Task<ErrorOr<BluetoothDeviceSummary>> bluetooth_connect_device(BluetoothState state, BluetoothConnectRequest request)
{
    auto operation = state.begin_operation();
    co_await disconnect_active_device(state);
    auto const scan_timeout = effective_duration(request.scan_timeout_ms, default_scan_duration);
    auto const connect_timeout = effective_duration(request.connect_timeout_ms, default_connect_timeout);

    CO_TRY_ASSIGN(auto adapter, co_await initialize_adapter(operation));
    CO_TRY(check_cancelled(operation));
    CO_TRY_ASSIGN(auto peripheral, co_await find_target_peripheral(adapter, request.device_id, scan_timeout, operation));
    auto summary = co_await summarize_peripheral(operation, peripheral);
    CO_TRY(check_cancelled(operation));
    auto check = [peripheral] { return peripheral->is_connected(); };
    CO_TRY_ASSIGN(bool connected, co_await run_bluetooth_step(operation, steps::check_connection_state, check));
    auto characteristic = co_await open_protocol_link(operation, peripheral, connected, connect_timeout);
    if (!characteristic) {
        co_await disconnect_peripheral(peripheral, operation.timings().disconnect);
        co_return characteristic.error();
    }

    ActiveBluetoothConnection connection { peripheral, std::move(*characteristic), summary };
    co_await store_active_connection(state, std::move(connection));
    co_return summary;
}

static Task<void> pause_before_next_pass(std::chrono::steady_clock::duration left, BluetoothTimings const& timings)
{
    if (left <= std::chrono::steady_clock::duration::zero())
        co_return;
    shared::async::Timer timer(co_await shared::async::asio::this_coro::executor);
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(left, timings.cancellation_poll));
    co_await timer.async_wait(shared::async::use_tuple);
}

Task<ErrorOr<std::shared_ptr<BlePeripheral>>> find_target_peripheral(
    std::shared_ptr<BleAdapter> adapter, std::string device_id, Duration scan_timeout, BluetoothOperation operation)
{
    auto const& timings = operation.timings();
    auto const started = std::chrono::steady_clock::now();
    std::optional<Error> scan_failure;
    while (std::chrono::steady_clock::now() - started < scan_timeout) {
        CO_TRY(check_cancelled(operation));
        auto const pass = search_pass_length(scan_timeout, std::chrono::steady_clock::now() - started, timings);
        auto found = co_await scan_peripherals(adapter, pass, operation);
        if (!found) {
            scan_failure = std::move(found.error());
            // A scan that fails at once (the adapter is off) would otherwise spin until the time-out.
            co_await pause_before_next_pass(scan_timeout - (std::chrono::steady_clock::now() - started), timings);
            continue;
        }
        for (auto& peripheral : *found) {
            CO_TRY(check_cancelled(operation));
            if (peripheral_matches_device_id(peripheral->id(), peripheral->address(), device_id))
                co_return std::move(peripheral);
        }
    }
    if (scan_failure)
        co_return std::move(*scan_failure);
    co_return Error::from_message("Unable to find the selected BLE device. Make sure Kestrin is powered on and nearby.");
}

Duration search_pass_length(Duration scan_timeout, std::chrono::steady_clock::duration elapsed, BluetoothTimings const& timings)
{
    if (elapsed >= scan_timeout)
        return std::min(timings.search_pass_after_deadline, timings.search_pass);
    // Rounded up: a pass of less than a millisecond would be an empty scan, and the search would spin through them.
    auto const left = std::chrono::ceil<Duration>(scan_timeout - elapsed);
    return std::min(std::max(left, Duration(1)), timings.search_pass);
}

ErrorOr<Characteristic> find_protocol_characteristic(BlePeripheral const& peripheral)
{
    auto const wanted = kestrin_characteristic_uuid();
    auto const service = kestrin_service_uuid();
    auto const characteristics = peripheral.characteristics();
    for (auto const& characteristic : characteristics) {
        if (characteristic.uuid == wanted && (characteristic.service_uuid == service || characteristic.service_uuid.is_nil()))
            return characteristic;
    }
    for (auto const& characteristic : characteristics) {
        if (characteristic.uuid == wanted)
            return characteristic;
    }
    return Error::from_message("Kestrin BLE protocol characteristic FF01 was not found.");
}

Task<void> store_active_connection(BluetoothState state, ActiveBluetoothConnection connection)
{
    auto replaced = co_await state.active_connection->replace(std::move(connection));
    if (replaced)
        co_await disconnect_peripheral(replaced->peripheral, state.context->timings.disconnect);
}

}
