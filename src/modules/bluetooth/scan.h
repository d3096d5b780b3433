#pragma once
// Scanning for robots and other Bluetooth LE devices near the computer.

#include "modules/bluetooth/device.h"
#include "modules/bluetooth/state.h"
#include "platform/ble/central.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrin::modules::bluetooth::commands {

using PeripheralList = std::vector<std::shared_ptr<platform::ble::BlePeripheral>>;

// The scan operation: a new generation, the adapter, a scan of `timeout_ms` (absent or 0: 4500 ms), one summary
// per peripheral, kept when `name_filter` (trimmed) is blank or matches the name, sorted robots first.
Task<ErrorOr<std::vector<BluetoothDeviceSummary>>> scan_devices(
    BluetoothState, std::optional<std::uint64_t> timeout_ms, std::optional<std::string> name_filter);
// The command's body: the scan operation, whose failure is also logged.
Task<ErrorOr<std::vector<BluetoothDeviceSummary>>> bluetooth_scan_devices(
    BluetoothState, std::optional<std::uint64_t> timeout_ms, std::optional<std::string> name_filter);

// Every peripheral the adapter reports during `duration`, then those it lists; each once, in first-seen order.
Task<ErrorOr<PeripheralList>> scan_peripherals(std::shared_ptr<platform::ble::BleAdapter>, Duration, BluetoothOperation);

// Never fails: a slow or failed properties read gives a summary with only the id and the address.
Task<BluetoothDeviceSummary> summarize_peripheral(BluetoothOperation, std::shared_ptr<platform::ble::BlePeripheral>);

void push_unique_peripheral(PeripheralList&, std::set<std::string>& seen_ids, std::shared_ptr<platform::ble::BlePeripheral>);

std::optional<platform::ble::PeripheralId> event_peripheral_id(platform::ble::CentralEvent const&);

}
