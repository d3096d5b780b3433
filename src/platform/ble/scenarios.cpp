// Scenarios built into the simulator, for runs of the programs without Bluetooth hardware.

#include "platform/ble/simulator.h"

#include <fmt/format.h>

namespace kestrin::platform::ble {

namespace {

// A robot that acknowledges every request, reports no stored network, and joins the network it is given;
// beside it an ordinary device.
constexpr std::string_view kRobot = R"json({
  "adapters": [{
    "state": "PoweredOn",
    "peripherals": [
      {
        "address": "C0:FF:EE:00:3F:2A",
        "name": "REZ_AVIDE_3F2A",
        "rssi": -48,
        "services": ["00ff"],
        "service_data": {"00ff": "01003f2a0000c0ffee01"},
        "events": ["Discovered", "Rssi"],
        "robot": {
          "chunk_size": 20,
          "on": {
            "cfg.wifi.get": [
              {"send": {"type": "sys.ack", "data": {"type": "cfg.wifi.get", "command_id": "$command_id"}}},
              {"after_ms": 100, "send": {"type": "evt.wifi.status", "data": {"status": "unconfigured", "command_id": "$command_id"}}}
            ],
            "cfg.wifi.clear": [
              {"send": {"type": "sys.ack", "data": {"type": "cfg.wifi.clear", "command_id": "$command_id"}}}
            ],
            "cfg.wifi.set": [
              {"send": {"type": "sys.ack", "data": {"type": "cfg.wifi.set", "command_id": "$command_id"}}},
              {"after_ms": 300, "send": {"type": "evt.wifi.status", "data": {"status": "connecting", "ssid": "$ssid", "command_id": "$command_id"}}},
              {"after_ms": 1200, "send": {"type": "evt.wifi.status", "code": 0, "data": {"status": "connected", "ssid": "$ssid", "ip": "192.168.1.50", "mac": "C0:FF:EE:00:3F:2A", "command_id": "$command_id"}}}
            ]
          }
        }
      },
      {"address": "5A:11:22:33:44:55", "name": "Headphones", "rssi": -62}
    ]
  }]
})json";

constexpr std::string_view kPoweredOff = R"json({"adapters": [{"state": "PoweredOff"}]})json";

constexpr std::string_view kNoAdapter = R"json({"adapters": []})json";

}

ErrorOr<std::shared_ptr<SimCentral>> SimCentral::builtin(std::string_view name)
{
    if (name == "robot")
        return from_json(kRobot);
    if (name == "powered-off")
        return from_json(kPoweredOff);
    if (name == "no-adapter")
        return from_json(kNoAdapter);
    return Error::from_message(fmt::format("no simulator scenario named \"{}\"", name));
}

}
