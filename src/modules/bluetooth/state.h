#pragma once
// The provisioning state shared by the Bluetooth operations: the operation generation (only the newest operation
// may go on) and the robot left connected for provisioning. Copies of a BluetoothState share both.

#include "modules/bluetooth/device.h"
#include "platform/ble/central.h"
#include "shared/async.h"
#include "shared/env.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrin::modules::bluetooth {

using platform::ble::Duration;
using shared::async::Task;
using namespace std::chrono_literals;

// Limits of the Bluetooth steps and best-effort calls, and the polling periods.
struct BluetoothTimings {
    Duration manager_creation { 3000ms };
    Duration adapter_lookup { 3000ms };
    Duration adapter_state { 2000ms };
    Duration event_subscription { 2000ms };
    Duration scan_start { 2000ms };
    Duration scan_results { 2000ms };
    Duration connection_state { 2000ms };
    Duration notification_subscription { 2000ms };
    Duration notification_stream { 2000ms };
    Duration protocol_write { 2000ms };

    Duration properties_read { 800ms };
    Duration peripheral_lookup { 800ms };
    Duration value_read { 2000ms };
    Duration stop_scan { 1000ms };
    Duration clear_peripherals { 1000ms };
    Duration disconnect { 1000ms };
    Duration unsubscribe { 1000ms };

    Duration cancellation_poll { 250ms };
    Duration event_wait { 250ms };
    Duration event_wait_after_deadline { 100ms };
    Duration search_pass { 2000ms };
    Duration search_pass_after_deadline { 500ms };
    Duration receive_slice { 250ms };
};

// Defaults of the requests' optional durations (absent or 0).
inline constexpr Duration default_scan_duration = 4500ms;
inline constexpr Duration default_connect_timeout = 12000ms;
inline constexpr Duration default_response_timeout = 3000ms;
inline constexpr Duration default_status_timeout = 25000ms;

// The requested milliseconds, or `fallback` when absent or 0; huge values saturate at a century.
Duration effective_duration(std::optional<std::uint64_t> milliseconds, Duration fallback);

// Writes the line and a line feed to standard output.
void write_scan_log_line(std::string const& line);

// What the operations reach through the state: the central, the limits, the environment and the scan log.
struct BluetoothContext {
    std::shared_ptr<platform::ble::BleCentral> central;
    BluetoothTimings timings {};
    shared::env::Environment const* environment { &shared::env::process_environment() };
    // Receives each scan log line (prefix included, no line feed).
    std::function<void(std::string const&)> scan_log { write_scan_log_line };
};

// The robot connected for provisioning.
struct ActiveBluetoothConnection {
    std::shared_ptr<platform::ble::BlePeripheral> peripheral;
    platform::ble::Characteristic characteristic;
    BluetoothDeviceSummary device;
};

// One value behind an async lock, held only to take, put or swap it.
class ActiveConnectionSlot {
public:
    explicit ActiveConnectionSlot(shared::async::asio::any_io_executor executor)
        : m_mutex(std::move(executor))
    {
    }

    // Leaves the slot empty.
    Task<std::optional<ActiveBluetoothConnection>> take();
    // Puts `connection` in and returns what was there.
    Task<std::optional<ActiveBluetoothConnection>> replace(ActiveBluetoothConnection connection);

private:
    shared::async::AsyncMutex m_mutex;
    std::optional<ActiveBluetoothConnection> m_value;
};

// What one running operation hands to its steps. It is current while the counter still holds its generation.
struct BluetoothOperation {
    std::shared_ptr<std::atomic<std::uint64_t>> generation_counter;
    std::uint64_t generation { 0 };
    std::shared_ptr<BluetoothContext const> context;

    bool is_current() const { return generation_counter->load() == generation; }
    BluetoothTimings const& timings() const { return context->timings; }
};

struct BluetoothState {
    BluetoothState(shared::async::asio::any_io_executor executor, BluetoothContext context);

    std::shared_ptr<std::atomic<std::uint64_t>> operation_generation;
    std::shared_ptr<ActiveConnectionSlot> active_connection;
    std::shared_ptr<BluetoothContext const> context;

    // Advances the counter; every older operation is stale from now on.
    BluetoothOperation begin_operation() const;
};

// The program's state: the default central for `environment` (which must outlive the state) and the standard
// limits. Operations run on `executor`'s runtime; scan log lines go to `scan_log`.
std::shared_ptr<BluetoothState> make_bluetooth_state(shared::async::asio::any_io_executor executor,
    shared::env::Environment const& environment, std::function<void(std::string const&)> scan_log = write_scan_log_line);

}
