#pragma once
// The Bluetooth LE central over BlueZ, the Linux Bluetooth service, on the D-Bus system bus (the standard
// DBUS_SYSTEM_BUS_ADDRESS variable overrides the bus address). Each manager holds its own bus connection, served
// by a thread of its own, so no D-Bus I/O runs on the caller's threads. Peripheral ids follow from the device
// addresses (peripheral_id_for_address), so separate processes name a device alike.
//
// Without a reachable system bus or without BlueZ, listing the adapters fails with a text that says which.

#include "platform/ble/central.h"

#include <memory>

namespace kestrin::platform::ble::bluez {

std::shared_ptr<BleCentral> make_central();

}
