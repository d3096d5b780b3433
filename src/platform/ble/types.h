#pragma once
// Values exchanged with a Bluetooth LE central: UUIDs, device addresses, peripheral properties, GATT
// characteristics, central events and notifications.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::platform::ble {

using Bytes = std::vector<std::uint8_t>;
using Duration = std::chrono::milliseconds;

struct Uuid {
    std::array<std::uint8_t, 16> bytes {};

    // A 16-bit assigned number on the Bluetooth base UUID (0000xxxx-0000-1000-8000-00805f9b34fb).
    static Uuid from_u16(std::uint16_t short_uuid);
    // The hyphenated, 32-hex, braced and urn forms in any case.
    static std::optional<Uuid> parse(std::string_view);
    // Lower-case hyphenated, 36 characters.
    std::string text() const;
    bool is_nil() const;

    auto operator<=>(Uuid const&) const = default;
};

// Six bytes, most significant first. All zero means the platform did not disclose the address.
struct Address {
    std::array<std::uint8_t, 6> bytes {};

    // "AA:BB:CC:DD:EE:FF"; the separator is ":" and the letters are upper case (lower case is accepted).
    static std::optional<Address> parse(std::string_view);
    std::string text() const;
    bool is_undisclosed() const;

    auto operator<=>(Address const&) const = default;
};

using PeripheralId = Uuid;

// Peripheral ids are derived from the device address so that separate processes (a scan, then a provisioning
// run) name the same device alike: the address fills the last six bytes, "00000000-0000-0000-0000-aabbccddeeff".
PeripheralId peripheral_id_for_address(Address const&);

enum class AdapterState { Unknown, PoweredOn, PoweredOff };
// "Unknown", "PoweredOn" or "PoweredOff".
std::string_view adapter_state_name(AdapterState);

struct PeripheralProperties {
    std::optional<std::string> device_name;
    std::optional<std::string> local_name; // the advertised local name
    std::optional<std::int16_t> rssi;
    std::vector<Uuid> services; // advertised service UUIDs
    std::map<Uuid, Bytes> service_data;
    std::map<std::uint16_t, Bytes> manufacturer_data;
};

// GATT characteristic property bits.
namespace property {
inline constexpr std::uint8_t broadcast = 0x01;
inline constexpr std::uint8_t read = 0x02;
inline constexpr std::uint8_t write_without_response = 0x04;
inline constexpr std::uint8_t write = 0x08;
inline constexpr std::uint8_t notify = 0x10;
inline constexpr std::uint8_t indicate = 0x20;
inline constexpr std::uint8_t authenticated_signed_writes = 0x40;
inline constexpr std::uint8_t extended_properties = 0x80;

// The bit of a property by its usual name ("read", "write-without-response", "notify", ...), as BlueZ and the
// simulator's scenarios spell them; nothing for another name.
std::optional<std::uint8_t> from_name(std::string_view name);
}

struct Characteristic {
    Uuid uuid;
    Uuid service_uuid;
    std::uint8_t properties { 0 };
    std::vector<Uuid> descriptors;

    bool operator==(Characteristic const&) const = default;
};

enum class WriteType { WithResponse, WithoutResponse };

struct CentralEvent {
    enum class Kind {
        Discovered,
        Updated,
        Connected,
        Disconnected,
        ServicesModified,
        ManufacturerData,
        ServiceData,
        Services,
        Rssi,
        StateUpdate,
    };
    Kind kind { Kind::Discovered };
    std::optional<PeripheralId> peripheral; // every kind but StateUpdate names one
    std::optional<AdapterState> state;      // StateUpdate only
};

struct Notification {
    Uuid characteristic;
    Bytes value;
};

}
