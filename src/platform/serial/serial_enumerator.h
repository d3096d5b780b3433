#pragma once
// The serial devices of this computer, as the maintenance ports listing needs them: the device node and, for USB
// devices, what the USB descriptors and the kernel say about the device and the interface of the channel.

#include "shared/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::platform::serial {

struct UsbPortInfo {
    std::uint16_t vid { 0 };
    std::uint16_t pid { 0 };
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    // The interface number of this channel.
    std::optional<std::uint8_t> interface_number;
    // Identifies the USB device; both channels of one device share it.
    std::optional<std::string> location;

    bool operator==(UsbPortInfo const&) const = default;
};

struct SerialPortEntry {
    // The device node, e.g. /dev/ttyACM0.
    std::string path;
    // Nothing for a device that is not on USB.
    std::optional<UsbPortInfo> usb;

    bool operator==(SerialPortEntry const&) const = default;
};

class SerialEnumerator {
public:
    virtual ~SerialEnumerator() = default;
    // Every serial device now present, in the system's order; blocking. An error carries the system's text.
    virtual ErrorOr<std::vector<SerialPortEntry>> list() const = 0;
};

}
