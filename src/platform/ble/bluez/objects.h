#pragma once
// A mirror of the BlueZ objects that matter to a central (adapters, devices, GATT services, characteristics and
// descriptors), decoded from their D-Bus properties into plain values that any thread may read.

#include "platform/ble/types.h"

#include <cstdint>
#include <map>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <vector>

namespace kestrin::platform::ble::bluez {

inline constexpr char const* kService = "org.bluez";
inline constexpr char const* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr char const* kDeviceInterface = "org.bluez.Device1";
inline constexpr char const* kGattServiceInterface = "org.bluez.GattService1";
inline constexpr char const* kGattCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr char const* kGattDescriptorInterface = "org.bluez.GattDescriptor1";
inline constexpr char const* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr char const* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";

using Properties = std::map<std::string, sdbus::Variant>;
using ManagedObjects = std::map<sdbus::ObjectPath, std::map<std::string, Properties>>;

struct AdapterRecord {
    std::optional<bool> powered;
};

struct DeviceRecord {
    std::string adapter;
    std::optional<Address> address;
    std::optional<std::string> name;
    std::optional<std::string> alias;
    std::optional<std::int16_t> rssi; // of the latest advertisement, kept after BlueZ drops it
    bool heard { false };             // BlueZ reports a signal strength now: its discovery hears the device
    std::vector<Uuid> uuids;
    std::map<Uuid, Bytes> service_data;
    std::map<std::uint16_t, Bytes> manufacturer_data;
    bool connected { false };
    bool services_resolved { false };

    // The name shown for the device: an alias the user gave it, else the name it reports. BlueZ fills an unset
    // alias with the name, or without one with the address, which is no name.
    std::optional<std::string> display_name() const;
    PeripheralProperties properties() const;
};

struct ServiceRecord {
    std::string device;
    Uuid uuid;
};

struct CharacteristicRecord {
    std::string service;
    Uuid uuid;
    std::uint8_t properties { 0 };
    std::optional<Bytes> value; // Value, as BlueZ last reported it
};

struct DescriptorRecord {
    std::string characteristic;
    Uuid uuid;
};

// What one change of properties meant.
struct Change {
    bool created { false };               // the object (with this interface) was not known before
    std::vector<CentralEvent::Kind> events; // Device1 changes
    std::optional<bool> powered;          // Adapter1: Powered changed to this
    std::optional<bool> connected;        // Device1: Connected changed to this
    std::optional<bool> services_resolved; // Device1: ServicesResolved changed to this
    std::optional<Bytes> value;           // GattCharacteristic1: Value changed to this
    bool value_repeated { false };        // ... which it already was
};

struct ObjectTree {
    std::map<std::string, AdapterRecord> adapters;
    std::map<std::string, DeviceRecord> devices;
    std::map<std::string, ServiceRecord> services;
    std::map<std::string, CharacteristicRecord> characteristics;
    std::map<std::string, DescriptorRecord> descriptors;

    static ObjectTree from(ManagedObjects const&);

    // Applies changed and invalidated properties of one interface of `path`; unknown interfaces change nothing.
    Change apply(std::string const& path, std::string const& interface, Properties const& changed,
        std::vector<std::string> const& invalidated = {});
    void remove(std::string const& path, std::string const& interface);
    bool knows(std::string const& path, std::string const& interface) const;

    // The device under `adapter` whose id is `id`, if any.
    std::optional<std::string> device_with_id(std::string const& adapter, PeripheralId const& id) const;
    // The device that holds a GATT object (service, characteristic or descriptor), if known.
    std::optional<std::string> device_of(std::string const& gatt_path) const;
    // The device's characteristics in BlueZ's order (the order of their handles).
    std::vector<Characteristic> characteristics_of(std::string const& device) const;
    // The path of the device's characteristic with this UUID under a service with `service_uuid` (nil: any).
    std::optional<std::string> characteristic_path(std::string const& device, Characteristic const&) const;
};

// Property flag names of a GATT characteristic ("read", "notify", ...) as property bits; unknown names add none.
std::uint8_t property_bits(std::vector<std::string> const& flags);

}
