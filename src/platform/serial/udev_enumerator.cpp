#include "platform/serial/udev_enumerator.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <libudev.h>
#include <memory>
#include <string_view>
#include <system_error>

namespace kestrin::platform::serial {

namespace {

struct UdevDeleter {
    void operator()(udev* handle) const { udev_unref(handle); }
    void operator()(udev_enumerate* handle) const { udev_enumerate_unref(handle); }
    void operator()(udev_device* handle) const { udev_device_unref(handle); }
};
using Udev = std::unique_ptr<udev, UdevDeleter>;
using Enumerate = std::unique_ptr<udev_enumerate, UdevDeleter>;
using Device = std::unique_ptr<udev_device, UdevDeleter>;

// libudev reports failures as negative errno values.
Error system_failure(int negative_errno)
{
    int const code = negative_errno < 0 ? -negative_errno : (errno != 0 ? errno : EIO);
    return Error::from_message(std::error_code(code, std::system_category()).message());
}

std::optional<std::string> attribute(udev_device* device, char const* name)
{
    if (auto const* value = udev_device_get_sysattr_value(device, name))
        return std::string(value);
    return std::nullopt;
}

template<typename T>
std::optional<T> hex_attribute(udev_device* device, char const* name)
{
    auto text = attribute(device, name);
    if (!text)
        return std::nullopt;
    unsigned value = 0;
    auto const* end = text->data() + text->size();
    auto [stop, error] = std::from_chars(text->data(), end, value, 16);
    if (error != std::errc() || stop != end || value > std::numeric_limits<T>::max())
        return std::nullopt;
    return static_cast<T>(value);
}

bool driver_is(udev_device* device, std::string_view name)
{
    auto const* driver = udev_device_get_driver(device);
    return driver && name == driver;
}

// cdc_acm binds the tty to the communication interface (class 02); the channel's data interface (class 0a) is
// the next one. It is looked up among the device's interfaces in sysfs; without it the own number stands.
std::optional<std::uint8_t> channel_interface(udev* context, udev_device* interface, udev_device* usb_device)
{
    auto own = hex_attribute<std::uint8_t>(interface, "bInterfaceNumber");
    if (!own || !driver_is(interface, "cdc_acm") || attribute(interface, "bInterfaceClass") != "02" || *own == 0xff)
        return own;
    std::string_view const device_name = udev_device_get_sysname(usb_device);
    std::error_code error;
    for (std::filesystem::directory_iterator entry(udev_device_get_syspath(usb_device), error), end; !error && entry != end; entry.increment(error)) {
        auto name = entry->path().filename().string();
        if (!name.starts_with(std::string(device_name) + ":"))
            continue;
        Device sibling(udev_device_new_from_syspath(context, entry->path().c_str()));
        if (!sibling)
            continue;
        if (hex_attribute<std::uint8_t>(sibling.get(), "bInterfaceNumber") == *own + 1 && attribute(sibling.get(), "bInterfaceClass") == "0a")
            return static_cast<std::uint8_t>(*own + 1);
    }
    return own;
}

std::optional<UsbPortInfo> usb_info(udev* context, udev_device* tty)
{
    // Parents belong to the child; they are not unreferenced here.
    auto* usb_device = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (!usb_device)
        return std::nullopt;
    auto vid = hex_attribute<std::uint16_t>(usb_device, "idVendor");
    auto pid = hex_attribute<std::uint16_t>(usb_device, "idProduct");
    if (!vid || !pid)
        return std::nullopt;
    UsbPortInfo info;
    info.vid = *vid;
    info.pid = *pid;
    info.serial_number = attribute(usb_device, "serial");
    info.manufacturer = attribute(usb_device, "manufacturer");
    info.product = attribute(usb_device, "product");
    auto busnum = attribute(usb_device, "busnum");
    auto devpath = attribute(usb_device, "devpath");
    if (busnum && devpath)
        info.location = *busnum + "-" + *devpath;
    if (auto* interface = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface"))
        info.interface_number = channel_interface(context, interface, usb_device);
    return info;
}

}

ErrorOr<std::vector<SerialPortEntry>> UdevSerialEnumerator::list() const
{
    errno = 0;
    Udev context(udev_new());
    if (!context)
        return system_failure(0);
    Enumerate enumerate(udev_enumerate_new(context.get()));
    if (!enumerate)
        return system_failure(0);
    if (int result = udev_enumerate_add_match_subsystem(enumerate.get(), "tty"); result < 0)
        return system_failure(result);
    if (int result = udev_enumerate_scan_devices(enumerate.get()); result < 0)
        return system_failure(result);
    std::vector<SerialPortEntry> entries;
    udev_list_entry* item = nullptr;
    udev_list_entry_foreach(item, udev_enumerate_get_list_entry(enumerate.get()))
    {
        // A device that went away since the scan is simply not listed.
        Device tty(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(item)));
        if (!tty)
            continue;
        auto const* node = udev_device_get_devnode(tty.get());
        // Virtual terminals and other ttys without a device behind them are no serial ports.
        if (!node || !udev_device_get_parent(tty.get()))
            continue;
        entries.push_back({ node, usb_info(context.get(), tty.get()) });
    }
    return entries;
}

}
