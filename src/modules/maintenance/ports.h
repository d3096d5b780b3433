#pragma once
// The robot's USB serial ports. The robot reaches the computer through a two-channel USB-to-serial bridge
// (1A86:55D2): channel B is the ESP32 control port every serial maintenance job uses, channel A the Himax vision
// port. The listing pairs the two channels of each bridge into one record for the page.
//
// Candidate nodes are /dev/ttyACM*, /dev/ttyUSB* and /dev/ttyCH343USB*. The classification and the bridge key
// keep a fallback on device names ("cu.wchusbserial…3"/"…1") for entries that report no interface number; the
// Linux enumerator always reports one.

#include "platform/serial/serial_enumerator.h"
#include "shared/error.h"
#include "shared/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::modules::maintenance::ports {

inline constexpr std::uint16_t kBridgeVendorId = 0x1A86;
inline constexpr std::uint16_t kBridgeProductId = 0x55D2;

// One USB serial device as the listing uses it.
struct UsbPortRecord {
    std::string name; // the device node
    std::string description; // the product text when reported (even empty), else the manufacturer's, else ""
    std::string hwid; // "USB VID:PID=1A86:55D2[ SER={}][ LOCATION={}]"
    std::optional<std::string> serial_number;
    std::optional<std::string> location;
    std::optional<std::uint8_t> interface;
    std::uint16_t vid { 0 };
    std::uint16_t pid { 0 };

    bool operator==(UsbPortRecord const&) const = default;
};

enum class Channel { A, B };

// Nothing for an entry that is not a USB device.
std::optional<UsbPortRecord> usb_port_record(platform::serial::SerialPortEntry const&);
// The bridge's ids on a candidate node.
bool is_robot_candidate(UsbPortRecord const&);
// Interface 3 (or a "…3" name without an interface) is B, interface 1 (or "…1") is A; nothing for the rest.
std::optional<Channel> classify(UsbPortRecord const&);
// The serial number, else the location (each when non-empty), else derived from the file name.
std::string port_group_key(UsbPortRecord const&);
// Inside a bridge: ".wchusbserial" names first, then the others, each class by name.
bool port_name_order(UsbPortRecord const&, UsbPortRecord const&);
// The page's record of one bridge; `channel_b` is non-empty; both lists already sorted.
shared::json::Json port_group_json(std::string const& key, std::vector<UsbPortRecord> const& channel_b, std::vector<UsbPortRecord> const& channel_a);

// The records of the enumerated entries: one per bridge with a channel B, in ascending key order.
shared::json::Json robot_ports(std::vector<platform::serial::SerialPortEntry> const&);

// Enumerates and lists; blocking. The only failure is the enumerator's, as "枚举 Linux 串口失败：{}".
ErrorOr<shared::json::Json> list_robot_ports(platform::serial::SerialEnumerator const&);
// The same over this computer's devices (libudev).
ErrorOr<shared::json::Json> list_robot_ports();

}
