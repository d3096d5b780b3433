#include "modules/bluetooth/operations.h"

#include "modules/bluetooth/step.h"

#include <fmt/format.h>

namespace kestrin::modules::bluetooth::commands {

using platform::ble::BleAdapter;
using platform::ble::BleCentral;
using platform::ble::BleManager;
using platform::ble::BlePeripheral;

Error cancellation_error() { return Error::from_message(std::string(cancellation_text)); }

ErrorOr<void> check_cancelled(BluetoothOperation const& operation)
{
    if (!operation.is_current())
        return cancellation_error();
    return {};
}

ErrorOr<void> ensure_macos_bluetooth_privacy_context(BluetoothContext const& context)
{
    if (context.environment->raw(allow_unbundled_variable))
        return {};
    return context.central->privacy_context();
}

void log_bluetooth_scan(BluetoothContext const& context, std::string_view text)
{
    context.scan_log(fmt::format("[KestrinBluetooth] {}", text));
}

namespace {

Task<ErrorOr<std::shared_ptr<BleManager>>> open_manager(std::shared_ptr<BleCentral> central)
{
    co_return co_await central->create_manager();
}

}

Task<ErrorOr<std::shared_ptr<BleAdapter>>> initialize_adapter(BluetoothOperation operation)
{
    auto const& context = *operation.context;
    CO_TRY(ensure_macos_bluetooth_privacy_context(context));
    log_bluetooth_scan(context, "initializing Bluetooth manager");
    auto central = context.central;
    auto create = [central] { return open_manager(central); };
    CO_TRY_ASSIGN(auto manager, co_await run_bluetooth_step(operation, steps::create_manager, create));
    auto list = [manager] { return manager->adapters(); };
    CO_TRY_ASSIGN(auto adapters, co_await run_bluetooth_step(operation, steps::list_adapters, list));
    log_bluetooth_scan(context, fmt::format("found {} Bluetooth adapter(s)", adapters.size()));
    if (adapters.empty())
        co_return Error::from_message("No Bluetooth adapter was found on this computer.");
    co_return adapters.front();
}

Task<void> stop_scan(std::shared_ptr<BleAdapter> adapter, Duration limit)
{
    auto stop = [adapter] { return adapter->stop_scan(); };
    auto outcome = co_await bounded_call(limit, stop);
    (void)outcome;
}

Task<void> disconnect_peripheral(std::shared_ptr<BlePeripheral> peripheral, Duration limit)
{
    auto disconnect = [peripheral] { return peripheral->disconnect(); };
    auto outcome = co_await bounded_call(limit, disconnect);
    (void)outcome;
}

Task<void> disconnect_active_device(BluetoothState state)
{
    auto stored = co_await state.active_connection->take();
    if (stored)
        co_await disconnect_peripheral(stored->peripheral, state.context->timings.disconnect);
}

Task<void> bluetooth_cancel_operation(BluetoothState state)
{
    state.operation_generation->fetch_add(1);
    co_await disconnect_active_device(state);
}

}
