#pragma once
// Chooses the central a program uses: the simulator when its switch is set, else the platform's own.

#include "platform/ble/central.h"
#include "shared/env.h"

#include <memory>
#include <string_view>

namespace kestrin::platform::ble {

// The switch that selects the simulated central: a switch value ("1", "true", "yes", "on") runs the "robot"
// scenario; another value names a built-in scenario or a scenario JSON file.
inline constexpr std::string_view simulator_variable = "KESTRIN_BLE_SIMULATOR";

// The simulator when the switch is set, else the platform's central (BlueZ).
std::shared_ptr<BleCentral> make_default_central(shared::env::Environment const&);

}
