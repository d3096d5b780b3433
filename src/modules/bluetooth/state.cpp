#include "modules/bluetooth/state.h"

#include "platform/ble/default/default_central.h"

#include <cstdio>

namespace kestrin::modules::bluetooth {

Duration effective_duration(std::optional<std::uint64_t> milliseconds, Duration fallback)
{
    // Keeps deadlines computed from now within the clock's range.
    constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600 * 1000;
    if (!milliseconds || *milliseconds == 0)
        return fallback;
    return Duration(static_cast<Duration::rep>(std::min(*milliseconds, kCentury)));
}

void write_scan_log_line(std::string const& line)
{
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

Task<std::optional<ActiveBluetoothConnection>> ActiveConnectionSlot::take()
{
    auto guard = co_await m_mutex.lock();
    co_return std::exchange(m_value, std::nullopt);
}

Task<std::optional<ActiveBluetoothConnection>> ActiveConnectionSlot::replace(ActiveBluetoothConnection connection)
{
    auto guard = co_await m_mutex.lock();
    co_return std::exchange(m_value, std::move(connection));
}

BluetoothState::BluetoothState(shared::async::asio::any_io_executor executor, BluetoothContext context_)
    : operation_generation(std::make_shared<std::atomic<std::uint64_t>>(0))
    , active_connection(std::make_shared<ActiveConnectionSlot>(std::move(executor)))
    , context(std::make_shared<BluetoothContext const>(std::move(context_)))
{
}

BluetoothOperation BluetoothState::begin_operation() const
{
    return BluetoothOperation { operation_generation, operation_generation->fetch_add(1) + 1, context };
}

std::shared_ptr<BluetoothState> make_bluetooth_state(shared::async::asio::any_io_executor executor,
    shared::env::Environment const& environment, std::function<void(std::string const&)> scan_log)
{
    BluetoothContext context { platform::ble::make_default_central(environment), BluetoothTimings {}, &environment, std::move(scan_log) };
    return std::make_shared<BluetoothState>(std::move(executor), std::move(context));
}

}
