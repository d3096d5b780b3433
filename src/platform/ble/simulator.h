#pragma once
// A simulated central with scriptable peripherals, among them robots that speak the JSON protocol on their
// protocol characteristic. It runs end-to-end sessions without Bluetooth hardware and serves the tests.
//
// A scenario is a JSON object:
//   {"behaviour": {op: B}, "adapters": [adapter...]}            central ops: "create_manager", "adapters"
//   adapter:    {"state": "PoweredOn"|"PoweredOff"|"Unknown", "behaviour": {op: B}, "peripherals": [peripheral...],
//                "events_end": false (true: a scan's event streams end once its last peripheral has appeared)}
//               adapter ops: "state", "events", "start_scan", "stop_scan", "clear_peripherals", "peripherals"
//   peripheral: {"address": "C0:FF:EE:00:00:01", "name": "...", "local_name": "...", "rssi": -40,
//                "services": [uuid], "service_data": {uuid: "hex"}, "manufacturer_data": {"1234": "hex"},
//                "properties": true (false: the platform holds none), "appear_after_ms": 0 (after the scan start),
//                "events": ["Discovered", ...] (sent when it appears), "listed": true (in the adapter's list),
//                "connected": false, "behaviour": {op: B}, "gatt": [{"uuid": uuid, "characteristics":
//                [{"uuid": uuid, "properties": ["read", "write", "notify", ...], "descriptors": [uuid]}]}],
//                "robot": robot}
//               peripheral ops: "lookup", "properties", "is_connected", "connect", "discover_services",
//               "disconnect", "subscribe", "unsubscribe", "notifications", "read", "write"
//   B:          {"delay_ms": n, "fail": "library text", "hang": true}; a hang ends only by being abandoned, or for
//               "connect" and "discover_services" at their time-out
//   robot:      {"characteristic": "ff01", "chunk_size": 0 (notification size; 0: whole messages),
//                "echo": false (writes become the characteristic's value), "initial_value": "text",
//                "on": {request type: [step...]}}
//   step:       {"after_ms": n, "send": json | "send_text": "text" | "send_hex": "hex" | "disconnect": true,
//                "to": "notify"|"value"|"both", "characteristic": uuid}
//               in "send", the strings "$command_id" and "$ssid" stand for the request's data members.
// UUIDs are written in full or as four hexadecimal digits on the Bluetooth base ("00ff"). Peripheral ids follow
// from the addresses. A robot without "gatt" offers service 00ff with characteristic ff01 (read, write, notify).

#include "platform/ble/central.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::platform::ble {

// One call made on the simulator, in call order: the operation name, the adapter ("adapter0") or peripheral
// address it concerns, and for writes "with_response <text>" or "without_response <text>".
struct SimCall {
    std::string operation;
    std::string target;
    std::string detail;

    bool operator==(SimCall const&) const = default;
};

class SimCentral final : public BleCentral {
public:
    static ErrorOr<std::shared_ptr<SimCentral>> from_json(std::string_view scenario);
    static ErrorOr<std::shared_ptr<SimCentral>> from_file(std::filesystem::path const&);
    // "robot", "powered-off" or "no-adapter".
    static ErrorOr<std::shared_ptr<SimCentral>> builtin(std::string_view name);

    ErrorOr<void> privacy_context() const override;
    Task<std::shared_ptr<BleManager>> create_manager() override;

    std::vector<SimCall> calls() const;
    std::size_t count(std::string_view operation) const;

    struct World;
    explicit SimCentral(std::shared_ptr<World>);

private:
    std::shared_ptr<World> m_world;
};

}
