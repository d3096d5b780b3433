#pragma once
// Connecting the robot the page picked from the scan list: find it in short scan passes, connect, discover its
// services, find the protocol characteristic and keep the connection for provisioning.

#include "modules/bluetooth/device.h"
#include "modules/bluetooth/state.h"
#include "platform/ble/central.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrin::modules::bluetooth {

struct BluetoothConnectRequest {
    std::string device_id; // the id, or a disclosed address, as the scan listed it
    std::optional<std::uint64_t> scan_timeout_ms;    // absent or 0: 4500
    std::optional<std::uint64_t> connect_timeout_ms; // absent or 0: 12000, for the connect and again for the discovery
};

namespace commands {

// The connect operation: a new generation, the stored robot disconnected, the device found, connected and its
// protocol characteristic found; on success the connection is stored and the device's summary returned. A
// failure after the device was found disconnects it.
Task<ErrorOr<BluetoothDeviceSummary>> bluetooth_connect_device(BluetoothState, BluetoothConnectRequest);

// Scans in passes of at most a search pass until a peripheral matches `device_id`. Not found: the failure of the
// latest failed pass, else "Unable to find the selected BLE device. Make sure Kestrin is powered on and nearby.".
Task<ErrorOr<std::shared_ptr<platform::ble::BlePeripheral>>> find_target_peripheral(
    std::shared_ptr<platform::ble::BleAdapter>, std::string device_id, Duration scan_timeout, BluetoothOperation);

// How long the next search pass scans: the scan time-out's rest rounded up to whole milliseconds (never 0), or
// the after-deadline length once it has passed; at most one search pass.
Duration search_pass_length(Duration scan_timeout, std::chrono::steady_clock::duration elapsed, BluetoothTimings const&);

// Characteristic 0xFF01 under the robot's service (or the nil service), else under any service; else
// "Kestrin BLE protocol characteristic FF01 was not found.".
ErrorOr<platform::ble::Characteristic> find_protocol_characteristic(platform::ble::BlePeripheral const&);

// Puts the connection in; a connection stored meanwhile by another connect is disconnected.
Task<void> store_active_connection(BluetoothState, ActiveBluetoothConnection);

}

}
