#include "modules/bluetooth/device.h"

#include "shared/text.h"

#include <fmt/format.h>

namespace kestrin::modules::bluetooth {

using platform::ble::PeripheralProperties;
using platform::ble::Uuid;

shared::json::OrderedJson BluetoothDeviceSummary::to_json() const
{
    shared::json::OrderedJson json = shared::json::OrderedJson::object();
    json["id"] = id;
    json["address"] = address;
    json["name"] = name ? shared::json::OrderedJson(*name) : nullptr;
    json["rssi"] = rssi ? shared::json::OrderedJson(*rssi) : nullptr;
    json["isKestrin"] = is_kestrin;
    json["kestrinDeviceId"] = kestrin_device_id ? shared::json::OrderedJson(*kestrin_device_id) : nullptr;
    return json;
}

Uuid kestrin_service_uuid() { return Uuid::from_u16(0x00ff); }
Uuid kestrin_characteristic_uuid() { return Uuid::from_u16(0xff01); }

namespace commands {

namespace {
constexpr std::string_view kKestrinNamePattern = "REZ_AVIDE";
}

bool kestrin_name_matches(std::string_view name, std::string_view pattern)
{
    auto const wanted = shared::text::ascii_lower(shared::text::trim(pattern));
    if (wanted.empty())
        return false;
    return shared::text::ascii_lower(shared::text::trim(name)).find(wanted) != std::string::npos;
}

bool has_kestrin_service(std::optional<PeripheralProperties> const& properties)
{
    if (!properties)
        return false;
    auto const service = kestrin_service_uuid();
    return std::find(properties->services.begin(), properties->services.end(), service) != properties->services.end()
        || properties->service_data.contains(service);
}

std::optional<std::string> parse_kestrin_device_id(std::optional<PeripheralProperties> const& properties)
{
    if (!properties)
        return std::nullopt;
    auto found = properties->service_data.find(kestrin_service_uuid());
    if (found == properties->service_data.end())
        return std::nullopt;
    auto const& data = found->second;
    if (data.size() != 10 || data[0] != 1)
        return std::nullopt;
    return fmt::format("LV-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}", data[2], data[3], data[4], data[5], data[6],
        data[7], data[8], data[9]);
}

BluetoothDeviceSummary summary_from_properties(platform::ble::PeripheralId const& id, platform::ble::Address const& address,
    std::optional<PeripheralProperties> const& properties)
{
    BluetoothDeviceSummary summary { id.text(), address.text(), std::nullopt, std::nullopt, false, std::nullopt };
    if (!properties)
        return summary;
    summary.name = properties->device_name ? properties->device_name : properties->local_name;
    summary.rssi = properties->rssi;
    summary.is_kestrin = (summary.name && kestrin_name_matches(*summary.name, kKestrinNamePattern)) || has_kestrin_service(properties);
    summary.kestrin_device_id = parse_kestrin_device_id(properties);
    return summary;
}

std::strong_ordering device_summary_order(BluetoothDeviceSummary const& a, BluetoothDeviceSummary const& b)
{
    if (auto robots = b.is_kestrin <=> a.is_kestrin; robots != 0)
        return robots;
    if (auto signal = b.rssi <=> a.rssi; signal != 0)
        return signal;
    return a.name <=> b.name;
}

bool peripheral_matches_device_id(platform::ble::PeripheralId const& id, platform::ble::Address const& address, std::string_view device_id)
{
    if (id.text() == device_id)
        return true;
    return !address.is_undisclosed() && address.text() == device_id;
}

}

}
