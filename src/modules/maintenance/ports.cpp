#include "modules/maintenance/ports.h"

#include "platform/serial/udev_enumerator.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <map>
#include <string_view>

namespace kestrin::modules::maintenance::ports {

using shared::json::Json;

namespace {

constexpr std::array<std::string_view, 3> kCandidatePrefixes { "/dev/ttyACM", "/dev/ttyUSB", "/dev/ttyCH343USB" };
constexpr std::array<std::string_view, 2> kNamePrefixes { "cu.wchusbserial", "cu.usbmodem" };

std::string_view file_name(std::string_view name)
{
    auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The remainder after a known name prefix; nothing without one.
std::optional<std::string_view> name_remainder(std::string_view file)
{
    for (auto prefix : kNamePrefixes) {
        if (file.starts_with(prefix))
            return file.substr(prefix.size());
    }
    return std::nullopt;
}

bool named_channel(UsbPortRecord const& record, char digit)
{
    auto file = file_name(record.name);
    return !record.interface && name_remainder(file) && file.ends_with(digit);
}

Json optional_text(std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); }

Json names(std::vector<UsbPortRecord> const& records)
{
    auto list = Json::array();
    for (auto const& record : records)
        list.push_back(record.name);
    return list;
}

}

std::optional<UsbPortRecord> usb_port_record(platform::serial::SerialPortEntry const& entry)
{
    if (!entry.usb)
        return std::nullopt;
    auto const& usb = *entry.usb;
    UsbPortRecord record;
    record.name = entry.path;
    record.description = usb.product.value_or(usb.manufacturer.value_or(""));
    record.hwid = fmt::format("USB VID:PID={:04X}:{:04X}", usb.vid, usb.pid);
    if (usb.serial_number && !usb.serial_number->empty())
        record.hwid += fmt::format(" SER={}", *usb.serial_number);
    if (usb.location)
        record.hwid += fmt::format(" LOCATION={}", *usb.location);
    record.serial_number = usb.serial_number;
    record.location = usb.location;
    record.interface = usb.interface_number;
    record.vid = usb.vid;
    record.pid = usb.pid;
    return record;
}

bool is_robot_candidate(UsbPortRecord const& record)
{
    if (record.vid != kBridgeVendorId || record.pid != kBridgeProductId)
        return false;
    return std::ranges::any_of(kCandidatePrefixes,
        [&](std::string_view prefix) { return record.name.size() > prefix.size() && record.name.starts_with(prefix); });
}

std::optional<Channel> classify(UsbPortRecord const& record)
{
    if (record.interface == 3 || named_channel(record, '3'))
        return Channel::B;
    if (record.interface == 1 || named_channel(record, '1'))
        return Channel::A;
    return std::nullopt;
}

std::string port_group_key(UsbPortRecord const& record)
{
    if (record.serial_number && !record.serial_number->empty())
        return *record.serial_number;
    if (record.location && !record.location->empty())
        return *record.location;
    auto file = file_name(record.name);
    auto remainder = name_remainder(file);
    if (!remainder)
        return std::string(file);
    if (remainder->ends_with('3') || remainder->ends_with('1'))
        return std::string(remainder->substr(0, remainder->size() - 1));
    return std::string(file);
}

bool port_name_order(UsbPortRecord const& first, UsbPortRecord const& second)
{
    bool const first_wch = first.name.find(".wchusbserial") != std::string::npos;
    bool const second_wch = second.name.find(".wchusbserial") != std::string::npos;
    if (first_wch != second_wch)
        return first_wch;
    return first.name < second.name;
}

Json port_group_json(std::string const& key, std::vector<UsbPortRecord> const& channel_b, std::vector<UsbPortRecord> const& channel_a)
{
    auto const& device = channel_b.front();
    return Json {
        { "id", fmt::format("usb:1a86:55d2:{}:channel-b", key) },
        { "device", device.name },
        { "aliases", names(channel_b) },
        { "platform", "linux" },
        { "channel", "B" },
        { "description", device.description },
        { "hwid", device.hwid },
        { "vid", device.vid },
        { "pid", device.pid },
        { "serial_number", optional_text(device.serial_number) },
        { "location", optional_text(device.location) },
        { "protocol_verified", true },
        { "vision_port", channel_a.empty() ? Json(nullptr) : Json(channel_a.front().name) },
        { "vision_aliases", names(channel_a) },
        { "vision_description", channel_a.empty() ? std::string() : channel_a.front().description },
    };
}

Json robot_ports(std::vector<platform::serial::SerialPortEntry> const& entries)
{
    // Byte-wise key order; records keep the enumeration order until each bridge is sorted.
    std::map<std::string, std::vector<UsbPortRecord>> channel_b;
    std::map<std::string, std::vector<UsbPortRecord>> channel_a;
    for (auto const& entry : entries) {
        auto record = usb_port_record(entry);
        if (!record || !is_robot_candidate(*record))
            continue;
        auto channel = classify(*record);
        if (!channel)
            continue;
        auto& groups = *channel == Channel::B ? channel_b : channel_a;
        groups[port_group_key(*record)].push_back(std::move(*record));
    }
    auto result = Json::array();
    for (auto& [key, records] : channel_b) {
        std::ranges::stable_sort(records, port_name_order);
        std::vector<UsbPortRecord> vision;
        if (auto found = channel_a.find(key); found != channel_a.end())
            vision = std::move(found->second);
        std::ranges::stable_sort(vision, port_name_order);
        result.push_back(port_group_json(key, records, vision));
    }
    return result;
}

ErrorOr<Json> list_robot_ports(platform::serial::SerialEnumerator const& enumerator)
{
    auto entries = enumerator.list();
    if (!entries)
        return Error::from_message(fmt::format("枚举 Linux 串口失败：{}", entries.error().message));
    return robot_ports(*entries);
}

ErrorOr<Json> list_robot_ports() { return list_robot_ports(platform::serial::UdevSerialEnumerator()); }

}
