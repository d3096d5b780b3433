#pragma once
// A peripheral as the page sees it, how a robot is recognised, the robot's device id and the list order.

#include "platform/ble/types.h"
#include "shared/json.h"

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::bluetooth {

struct BluetoothDeviceSummary {
    std::string id;      // lower-case hyphenated UUID
    std::string address; // six upper-case hexadecimal bytes joined by ":"
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
    bool is_kestrin { false };
    std::optional<std::string> kestrin_device_id;

    // {"id", "address", "name", "rssi", "isKestrin", "kestrinDeviceId"}; absent values are null.
    shared::json::OrderedJson to_json() const;
    bool operator==(BluetoothDeviceSummary const&) const = default;
};

// The robot's GATT service 0x00FF and its protocol characteristic 0xFF01.
platform::ble::Uuid kestrin_service_uuid();
platform::ble::Uuid kestrin_characteristic_uuid();

namespace commands {

// Both trimmed and ASCII-lower-cased: the name equals or contains the pattern; an empty pattern never matches.
bool kestrin_name_matches(std::string_view name, std::string_view pattern);
// Service 0x00FF is advertised, or has service data.
bool has_kestrin_service(std::optional<platform::ble::PeripheralProperties> const&);
// "LV-XXXX-XXXX-XXXX-XXXX" from 10 bytes of 0x00FF service data whose first byte is 1.
std::optional<std::string> parse_kestrin_device_id(std::optional<platform::ble::PeripheralProperties> const&);

BluetoothDeviceSummary summary_from_properties(platform::ble::PeripheralId const&, platform::ble::Address const&,
    std::optional<platform::ble::PeripheralProperties> const&);

// Robots first, then the strongest signal (none last), then names in byte order (none first).
std::strong_ordering device_summary_order(BluetoothDeviceSummary const& a, BluetoothDeviceSummary const& b);

// The peripheral is the one the page asked for: its id text, or its address text, equals `device_id` exactly.
// An undisclosed (all-zero) address names no device, so it never matches.
bool peripheral_matches_device_id(platform::ble::PeripheralId const&, platform::ble::Address const&, std::string_view device_id);

}

}
