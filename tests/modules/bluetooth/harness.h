#pragma once
// Runs Bluetooth operations against the simulated central on a real runtime, with short limits and the scan log
// captured.

#include "modules/bluetooth/state.h"
#include "platform/ble/simulator.h"
#include "support/test_support.h"

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <stdexcept>

namespace kestrin::modules::bluetooth::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline BluetoothTimings short_timings()
{
    BluetoothTimings timings;
    for (auto limit : { &BluetoothTimings::manager_creation, &BluetoothTimings::adapter_lookup, &BluetoothTimings::adapter_state,
             &BluetoothTimings::event_subscription, &BluetoothTimings::scan_start, &BluetoothTimings::scan_results,
             &BluetoothTimings::connection_state, &BluetoothTimings::notification_subscription,
             &BluetoothTimings::notification_stream, &BluetoothTimings::protocol_write, &BluetoothTimings::value_read })
        timings.*limit = 150ms;
    for (auto limit : { &BluetoothTimings::properties_read, &BluetoothTimings::peripheral_lookup, &BluetoothTimings::stop_scan,
             &BluetoothTimings::clear_peripherals, &BluetoothTimings::disconnect, &BluetoothTimings::unsubscribe })
        timings.*limit = 80ms;
    timings.cancellation_poll = 10ms;
    timings.event_wait = 10ms;
    timings.event_wait_after_deadline = 5ms;
    timings.receive_slice = 10ms;
    return timings;
}

// The value of a result that must succeed; a failure ends the test through the exception.
template<typename T>
T ok(ErrorOr<T> result)
{
    if (!result)
        throw std::runtime_error(result.error().message);
    return std::move(*result);
}
inline void ok(ErrorOr<void> result)
{
    if (!result)
        throw std::runtime_error(result.error().message);
}

// The simulated robot's address and the id the scan lists it under.
inline constexpr std::string_view kRobotAddress = "C0:FF:EE:00:00:01";
inline constexpr std::string_view kRobotId = "00000000-0000-0000-0000-c0ffee000001";

// One powered adapter with the robot; `robot` is the robot's script, `extra` further members of its peripheral
// entry (a "gatt", "behaviour", ...), each with a trailing comma.
inline std::string robot_scenario(std::string_view robot, std::string_view extra = {})
{
    return fmt::format(R"({{"adapters": [{{"peripherals": [{{"address": "{}", "name": "REZ_AVIDE_01", {} "robot": {}}}]}}]}})",
        kRobotAddress, extra, robot);
}

// Moves the generation on after `delay`, as a newer operation or a cancel would.
inline Task<void> cancel_later(BluetoothState state, Duration delay)
{
    shared::async::Timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    co_await timer.async_wait(shared::async::use_tuple);
    state.begin_operation();
}

class Harness {
public:
    explicit Harness(std::shared_ptr<platform::ble::BleCentral> central_, BluetoothTimings timings = short_timings())
        : central(std::move(central_))
        , state(runtime.executor(), BluetoothContext { central, timings, &environment, [log = m_log](std::string const& line) {
                                                          std::lock_guard lock(log->mutex);
                                                          log->lines.push_back(line);
                                                      } })
    {
    }
    explicit Harness(std::string_view scenario, BluetoothTimings timings = short_timings())
        : Harness(ok(platform::ble::SimCentral::from_json(scenario)), timings)
    {
    }

    template<typename T>
    std::future<T> start(shared::async::Task<T> task)
    {
        return asio::co_spawn(shared::async::serialised(runtime.executor()), std::move(task), asio::use_future);
    }
    template<typename T>
    T run(shared::async::Task<T> task)
    {
        return start(std::move(task)).get();
    }

    std::vector<std::string> log() const
    {
        std::lock_guard lock(m_log->mutex);
        return m_log->lines;
    }

    // Waits (at most 10 s) until `done` holds.
    void wait_until(std::function<bool()> const& done) const { ASSERT_TRUE(kestrin::testing::eventually(done)); }

    platform::ble::SimCentral& simulator() const { return dynamic_cast<platform::ble::SimCentral&>(*central); }

    // The operations the simulator saw on one adapter or peripheral, in call order.
    std::vector<std::string> operations_on(std::string_view target) const
    {
        std::vector<std::string> operations;
        for (auto const& call : simulator().calls()) {
            if (call.target == target)
                operations.push_back(call.operation);
        }
        return operations;
    }

private:
    struct Log {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Log> m_log { std::make_shared<Log>() };

public:
    shared::env::MapEnvironment environment;
    shared::async::Runtime runtime { 2 };
    std::shared_ptr<platform::ble::BleCentral> central;
    BluetoothState state;
};

}
