#pragma once
// What every Bluetooth operation shares: the privacy check, the adapter set-up, the best-effort stop and
// disconnect calls, the scan log, and the cancel command.

#include "modules/bluetooth/state.h"
#include "platform/ble/central.h"

#include <memory>
#include <string_view>

namespace kestrin::modules::bluetooth::commands {

// Set at all (even empty), this variable lets Bluetooth work run where the platform would refuse it.
inline constexpr std::string_view allow_unbundled_variable = "KESTRIN_ALLOW_UNBUNDLED_BLUETOOTH";

ErrorOr<void> ensure_macos_bluetooth_privacy_context(BluetoothContext const&);

// Writes "[KestrinBluetooth] " and the text to the scan log.
void log_bluetooth_scan(BluetoothContext const&, std::string_view text);

// The first adapter of a fresh manager, or the failure text of the privacy check, of a step, or
// "No Bluetooth adapter was found on this computer.".
Task<ErrorOr<std::shared_ptr<platform::ble::BleAdapter>>> initialize_adapter(BluetoothOperation);

// Best effort, bounded by `limit`; the outcome is ignored.
Task<void> stop_scan(std::shared_ptr<platform::ble::BleAdapter>, Duration limit);
Task<void> disconnect_peripheral(std::shared_ptr<platform::ble::BlePeripheral>, Duration limit);

// Empties the stored connection and asks its robot to disconnect (after the lock is released).
Task<void> disconnect_active_device(BluetoothState);

// The cancel command's body: every running operation is stale from now on, and the stored robot is disconnected.
Task<void> bluetooth_cancel_operation(BluetoothState);

}
