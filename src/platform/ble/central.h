#pragma once
// The Bluetooth LE central: the interface the provisioning code drives, whatever serves it (BlueZ, the simulator).
// Every operation is a coroutine whose failure carries the back end's own error text. Callers bound each call
// with their own time-outs and may abandon it; back ends must tolerate results that nobody collects.

#include "platform/ble/stream.h"
#include "platform/ble/types.h"
#include "shared/async.h"
#include "shared/env.h"
#include "shared/error.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace kestrin::platform::ble {

using shared::async::Task;

class BlePeripheral {
public:
    virtual ~BlePeripheral() = default;

    virtual PeripheralId id() const = 0;
    virtual Address address() const = 0;

    // Nothing when the platform holds no properties for the peripheral.
    virtual Task<ErrorOr<std::optional<PeripheralProperties>>> properties() = 0;
    virtual Task<ErrorOr<bool>> is_connected() = 0;
    // Both fail with the back end's time-out text once `timeout` has passed.
    virtual Task<ErrorOr<void>> connect(Duration timeout) = 0;
    virtual Task<ErrorOr<void>> discover_services(Duration timeout) = 0;
    // The characteristics found by the last service discovery, in the platform's order.
    virtual std::vector<Characteristic> characteristics() const = 0;
    virtual Task<ErrorOr<void>> disconnect() = 0;

    virtual Task<ErrorOr<void>> subscribe(Characteristic) = 0;
    virtual Task<ErrorOr<void>> unsubscribe(Characteristic) = 0;
    // Notifications of every subscribed characteristic of this peripheral; closed when the connection ends.
    virtual Task<ErrorOr<std::shared_ptr<Stream<Notification>>>> notifications() = 0;
    virtual Task<ErrorOr<Bytes>> read(Characteristic) = 0;
    virtual Task<ErrorOr<void>> write(Characteristic, Bytes value, WriteType) = 0;
};

class BleAdapter {
public:
    virtual ~BleAdapter() = default;

    virtual Task<ErrorOr<AdapterState>> state() = 0;
    // Central events from now on, until the stream is dropped.
    virtual Task<ErrorOr<std::shared_ptr<Stream<CentralEvent>>>> events() = 0;
    // Scans for every peripheral, without a service filter.
    virtual Task<ErrorOr<void>> start_scan() = 0;
    virtual Task<ErrorOr<void>> stop_scan() = 0;
    // Forgets the peripherals seen so far; the next scan refills the list.
    virtual Task<ErrorOr<void>> clear_peripherals() = 0;
    virtual Task<ErrorOr<std::vector<std::shared_ptr<BlePeripheral>>>> peripherals() = 0;
    virtual Task<ErrorOr<std::shared_ptr<BlePeripheral>>> peripheral(PeripheralId) = 0;
};

// One session with the platform's Bluetooth service.
class BleManager {
public:
    virtual ~BleManager() = default;
    virtual Task<ErrorOr<std::vector<std::shared_ptr<BleAdapter>>>> adapters() = 0;
};

class BleCentral {
public:
    virtual ~BleCentral() = default;

    // Whether this process may use Bluetooth at all; a failure text says why not.
    virtual ErrorOr<void> privacy_context() const = 0;
    // Opening a session cannot fail; a session that cannot reach the service reports it when adapters are listed.
    virtual Task<std::shared_ptr<BleManager>> create_manager() = 0;
};

// The rule of a platform that grants Bluetooth only to application bundles: some component of the executable's
// path, the executable included, has the extension "app". Unknown path: refused.
ErrorOr<void> application_bundle_privacy_rule(std::optional<std::filesystem::path> const& executable);

}
