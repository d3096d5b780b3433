#include "platform/ble/bluez/objects.h"

#include <algorithm>

namespace kestrin::platform::ble::bluez {

namespace {

template<typename T>
std::optional<T> value_of(sdbus::Variant const& variant)
{
    if (!variant.containsValueOfType<T>())
        return std::nullopt;
    return variant.get<T>();
}

std::optional<Uuid> uuid_of(sdbus::Variant const& variant)
{
    auto text = value_of<std::string>(variant);
    return text ? Uuid::parse(*text) : std::nullopt;
}

std::vector<Uuid> uuids_of(sdbus::Variant const& variant)
{
    std::vector<Uuid> uuids;
    for (auto const& text : value_of<std::vector<std::string>>(variant).value_or(std::vector<std::string> {})) {
        if (auto uuid = Uuid::parse(text))
            uuids.push_back(*uuid);
    }
    return uuids;
}

std::string parent_of(std::string const& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool contains(std::vector<std::string> const& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A GATT object's UUID and the object it belongs to, named by `owner_key` or else its parent path.
void apply_gatt_identity(std::string const& path, Properties const& changed, char const* owner_key, Uuid& uuid, std::string& owner)
{
    if (auto found = changed.find("UUID"); found != changed.end())
        uuid = uuid_of(found->second).value_or(Uuid {});
    if (auto found = changed.find(owner_key); found != changed.end())
        owner = value_of<sdbus::ObjectPath>(found->second).value_or(sdbus::ObjectPath {});
    if (owner.empty())
        owner = parent_of(path);
}

void apply_adapter(AdapterRecord& adapter, Properties const& changed, std::vector<std::string> const& invalidated, Change& change)
{
    if (auto found = changed.find("Powered"); found != changed.end()) {
        adapter.powered = value_of<bool>(found->second);
        change.powered = adapter.powered;
    }
    if (contains(invalidated, "Powered"))
        adapter.powered.reset();
}

void apply_device(DeviceRecord& device, Properties const& changed, std::vector<std::string> const& invalidated, Change& change)
{
    using Kind = CentralEvent::Kind;
    for (auto const& [key, value] : changed) {
        if (key == "Adapter") {
            if (auto adapter = value_of<sdbus::ObjectPath>(value))
                device.adapter = *adapter;
        } else if (key == "Address") {
            auto text = value_of<std::string>(value);
            device.address = text ? Address::parse(*text) : std::nullopt;
        } else if (key == "Name") {
            device.name = value_of<std::string>(value);
            change.events.push_back(Kind::Updated);
        } else if (key == "Alias") {
            device.alias = value_of<std::string>(value);
            change.events.push_back(Kind::Updated);
        } else if (key == "RSSI") {
            device.rssi = value_of<std::int16_t>(value);
            device.heard = device.rssi.has_value();
            change.events.push_back(Kind::Rssi);
        } else if (key == "UUIDs") {
            device.uuids = uuids_of(value);
            change.events.push_back(Kind::Services);
        } else if (key == "ServiceData") {
            device.service_data.clear();
            for (auto const& [text, data] : value_of<std::map<std::string, sdbus::Variant>>(value).value_or(std::map<std::string, sdbus::Variant> {})) {
                auto uuid = Uuid::parse(text);
                auto bytes = value_of<Bytes>(data);
                if (uuid && bytes)
                    device.service_data[*uuid] = std::move(*bytes);
            }
            change.events.push_back(Kind::ServiceData);
        } else if (key == "ManufacturerData") {
            device.manufacturer_data.clear();
            for (auto const& [company, data] : value_of<std::map<std::uint16_t, sdbus::Variant>>(value).value_or(std::map<std::uint16_t, sdbus::Variant> {})) {
                if (auto bytes = value_of<Bytes>(data))
                    device.manufacturer_data[company] = std::move(*bytes);
            }
            change.events.push_back(Kind::ManufacturerData);
        } else if (key == "Connected") {
            device.connected = value_of<bool>(value).value_or(false);
            change.connected = device.connected;
            change.events.push_back(device.connected ? Kind::Connected : Kind::Disconnected);
        } else if (key == "ServicesResolved") {
            device.services_resolved = value_of<bool>(value).value_or(false);
            change.services_resolved = device.services_resolved;
            change.events.push_back(Kind::ServicesModified);
        }
    }
    // BlueZ drops the signal strength when its discovery ends; the strength of the latest advertisement is kept,
    // since that is what a scan reports after stopping.
    for (auto const& key : invalidated) {
        if (key == "Name")
            device.name.reset();
        else if (key == "Alias")
            device.alias.reset();
        else if (key == "RSSI")
            device.heard = false;
        else if (key == "UUIDs")
            device.uuids.clear();
        else if (key == "ServiceData")
            device.service_data.clear();
        else if (key == "ManufacturerData")
            device.manufacturer_data.clear();
    }
}

}

std::optional<std::string> DeviceRecord::display_name() const
{
    if (!alias)
        return name;
    if (address) {
        auto unnamed = address->text();
        std::replace(unnamed.begin(), unnamed.end(), ':', '-');
        if (*alias == unnamed)
            return name;
    }
    return alias;
}

PeripheralProperties DeviceRecord::properties() const
{
    PeripheralProperties properties;
    properties.device_name = display_name();
    properties.rssi = rssi;
    properties.services = uuids;
    properties.service_data = service_data;
    properties.manufacturer_data = manufacturer_data;
    return properties;
}

ObjectTree ObjectTree::from(ManagedObjects const& objects)
{
    ObjectTree tree;
    for (auto const& [path, interfaces] : objects) {
        for (auto const& [interface, properties] : interfaces)
            tree.apply(path, interface, properties);
    }
    return tree;
}

Change ObjectTree::apply(std::string const& path, std::string const& interface, Properties const& changed,
    std::vector<std::string> const& invalidated)
{
    Change change;
    if (interface == kAdapterInterface) {
        change.created = !adapters.contains(path);
        apply_adapter(adapters[path], changed, invalidated, change);
    } else if (interface == kDeviceInterface) {
        change.created = !devices.contains(path);
        auto& device = devices[path];
        apply_device(device, changed, invalidated, change);
        if (device.adapter.empty())
            device.adapter = parent_of(path);
    } else if (interface == kGattServiceInterface) {
        change.created = !services.contains(path);
        auto& service = services[path];
        apply_gatt_identity(path, changed, "Device", service.uuid, service.device);
    } else if (interface == kGattCharacteristicInterface) {
        change.created = !characteristics.contains(path);
        auto& characteristic = characteristics[path];
        apply_gatt_identity(path, changed, "Service", characteristic.uuid, characteristic.service);
        if (auto found = changed.find("Flags"); found != changed.end())
            characteristic.properties = property_bits(value_of<std::vector<std::string>>(found->second).value_or(std::vector<std::string> {}));
        if (auto found = changed.find("Value"); found != changed.end()) {
            change.value = value_of<Bytes>(found->second);
            change.value_repeated = change.value && change.value == characteristic.value;
            characteristic.value = change.value;
        }
        if (contains(invalidated, "Value"))
            characteristic.value.reset();
    } else if (interface == kGattDescriptorInterface) {
        change.created = !descriptors.contains(path);
        auto& descriptor = descriptors[path];
        apply_gatt_identity(path, changed, "Characteristic", descriptor.uuid, descriptor.characteristic);
    }
    return change;
}

void ObjectTree::remove(std::string const& path, std::string const& interface)
{
    if (interface == kAdapterInterface)
        adapters.erase(path);
    else if (interface == kDeviceInterface)
        devices.erase(path);
    else if (interface == kGattServiceInterface)
        services.erase(path);
    else if (interface == kGattCharacteristicInterface)
        characteristics.erase(path);
    else if (interface == kGattDescriptorInterface)
        descriptors.erase(path);
}

bool ObjectTree::knows(std::string const& path, std::string const& interface) const
{
    if (interface == kAdapterInterface)
        return adapters.contains(path);
    if (interface == kDeviceInterface)
        return devices.contains(path);
    if (interface == kGattServiceInterface)
        return services.contains(path);
    if (interface == kGattCharacteristicInterface)
        return characteristics.contains(path);
    if (interface == kGattDescriptorInterface)
        return descriptors.contains(path);
    return false;
}

std::optional<std::string> ObjectTree::device_with_id(std::string const& adapter, PeripheralId const& id) const
{
    for (auto const& [path, device] : devices) {
        if (device.adapter == adapter && device.address && peripheral_id_for_address(*device.address) == id)
            return path;
    }
    return std::nullopt;
}

std::optional<std::string> ObjectTree::device_of(std::string const& gatt_path) const
{
    std::string path = gatt_path;
    if (auto descriptor = descriptors.find(path); descriptor != descriptors.end())
        path = descriptor->second.characteristic;
    if (auto characteristic = characteristics.find(path); characteristic != characteristics.end())
        path = characteristic->second.service;
    if (auto service = services.find(path); service != services.end())
        return service->second.device;
    return std::nullopt;
}

std::vector<Characteristic> ObjectTree::characteristics_of(std::string const& device) const
{
    std::vector<Characteristic> found;
    for (auto const& [path, characteristic] : characteristics) {
        auto service = services.find(characteristic.service);
        if (service == services.end() || service->second.device != device)
            continue;
        Characteristic entry { characteristic.uuid, service->second.uuid, characteristic.properties, {} };
        for (auto const& [descriptor_path, descriptor] : descriptors) {
            if (descriptor.characteristic == path)
                entry.descriptors.push_back(descriptor.uuid);
        }
        found.push_back(std::move(entry));
    }
    return found;
}

std::optional<std::string> ObjectTree::characteristic_path(std::string const& device, Characteristic const& wanted) const
{
    for (auto const& [path, characteristic] : characteristics) {
        if (characteristic.uuid != wanted.uuid)
            continue;
        auto service = services.find(characteristic.service);
        if (service == services.end() || service->second.device != device)
            continue;
        if (wanted.service_uuid.is_nil() || service->second.uuid == wanted.service_uuid)
            return path;
    }
    return std::nullopt;
}

std::uint8_t property_bits(std::vector<std::string> const& flags)
{
    std::uint8_t result = 0;
    for (auto const& flag : flags)
        result |= property::from_name(flag).value_or(0);
    return result;
}

}
