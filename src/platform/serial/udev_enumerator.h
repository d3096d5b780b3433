#pragma once
// The serial enumerator of Linux: the "tty" devices that udev knows, with the descriptors of their USB device.
//
// A node that cdc_acm binds to a communication interface reports the number of the CDC Data interface that
// follows it (the channel's data path, class 0a), so a two-channel bridge reports the interface numbers its
// channels have in the descriptors (1 and 3); other drivers report their own interface. The location is the
// USB device's "busnum-devpath" (e.g. "1-2.1"), the same for every channel of the device.

#include "platform/serial/serial_enumerator.h"

namespace kestrin::platform::serial {

class UdevSerialEnumerator final : public SerialEnumerator {
public:
    ErrorOr<std::vector<SerialPortEntry>> list() const override;
};

}
