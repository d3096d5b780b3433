#include "modules/bluetooth/scan.h"

#include "modules/bluetooth/operations.h"
#include "modules/bluetooth/step.h"
#include "shared/text.h"

#include <algorithm>
#include <fmt/format.h>

namespace kestrin::modules::bluetooth::commands {

using platform::ble::AdapterState;
using platform::ble::BleAdapter;
using platform::ble::BlePeripheral;
using platform::ble::CentralEvent;
using platform::ble::Stream;

namespace {

// The log lines' notation of optional values: None, Some(4500), Some("text") with the text escaped.
std::string optional_text(std::optional<std::string> const& value)
{
    if (!value)
        return "None";
    std::string out = "Some(\"";
    for (unsigned char c : *value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    return out + "\")";
}

template<typename Number>
std::string optional_number(std::optional<Number> const& value)
{
    return value ? fmt::format("Some({})", *value) : "None";
}

Task<ErrorOr<std::vector<BluetoothDeviceSummary>>> collect_summaries(
    BluetoothOperation operation, std::optional<std::uint64_t> timeout_ms, std::optional<std::string> name_filter)
{
    auto const& context = *operation.context;
    CO_TRY_ASSIGN(auto adapter, co_await initialize_adapter(operation));
    auto const duration = effective_duration(timeout_ms, default_scan_duration);
    CO_TRY_ASSIGN(auto peripherals, co_await scan_peripherals(adapter, duration, operation));
    log_bluetooth_scan(context, fmt::format("summarizing {} peripheral(s)", peripherals.size()));

    std::string const filter(name_filter ? shared::text::trim(*name_filter) : std::string_view {});
    std::vector<BluetoothDeviceSummary> kept;
    for (auto const& peripheral : peripherals) {
        CO_TRY(check_cancelled(operation));
        auto summary = co_await summarize_peripheral(operation, peripheral);
        bool const keep = filter.empty() || (summary.name && kestrin_name_matches(*summary.name, filter));
        log_bluetooth_scan(context, fmt::format("device {}: id={}, name={}, rssi={}, is_kestrin={}", keep ? "accepted" : "filtered",
                                        summary.id, optional_text(summary.name), optional_number(summary.rssi), summary.is_kestrin));
        if (keep)
            kept.push_back(std::move(summary));
    }
    std::stable_sort(kept.begin(), kept.end(), [](auto const& a, auto const& b) { return device_summary_order(a, b) < 0; });
    log_bluetooth_scan(context, fmt::format("scan request finished with {} device(s)", kept.size()));
    co_return kept;
}

}

Task<ErrorOr<std::vector<BluetoothDeviceSummary>>> scan_devices(
    BluetoothState state, std::optional<std::uint64_t> timeout_ms, std::optional<std::string> name_filter)
{
    auto operation = state.begin_operation();
    log_bluetooth_scan(*operation.context, fmt::format("scan request started: generation={}, timeout_ms={}, name_filter={}",
                                               operation.generation, optional_number(timeout_ms), optional_text(name_filter)));
    co_return co_await collect_summaries(operation, timeout_ms, std::move(name_filter));
}

Task<ErrorOr<std::vector<BluetoothDeviceSummary>>> bluetooth_scan_devices(
    BluetoothState state, std::optional<std::uint64_t> timeout_ms, std::optional<std::string> name_filter)
{
    auto context = state.context;
    auto result = co_await scan_devices(std::move(state), timeout_ms, std::move(name_filter));
    if (!result)
        log_bluetooth_scan(*context, "scan request failed: " + result.error().message);
    co_return result;
}

Task<ErrorOr<PeripheralList>> scan_peripherals(std::shared_ptr<BleAdapter> adapter, Duration duration, BluetoothOperation operation)
{
    auto const& context = *operation.context;
    auto const& timings = context.timings;
    CO_TRY(check_cancelled(operation));

    auto read_state = [adapter] { return adapter->state(); };
    CO_TRY_ASSIGN(auto state, co_await run_bluetooth_step(operation, steps::read_adapter_state, read_state));
    log_bluetooth_scan(context, fmt::format("adapter state: {}", platform::ble::adapter_state_name(state)));
    CO_TRY(check_cancelled(operation));
    if (state != AdapterState::PoweredOn)
        co_return Error::from_message(fmt::format("Bluetooth adapter is not powered on ({}). Turn on Bluetooth and try again.",
            platform::ble::adapter_state_name(state)));

    auto subscribe = [adapter] { return adapter->events(); };
    CO_TRY_ASSIGN(auto events, co_await run_bluetooth_step(operation, steps::subscribe_scan_events, subscribe));
    co_await stop_scan(adapter, timings.stop_scan);
    auto clear = [adapter] { return adapter->clear_peripherals(); };
    auto cleared = co_await bounded_call(timings.clear_peripherals, clear);
    (void)cleared;
    CO_TRY(check_cancelled(operation));

    auto start = [adapter] { return adapter->start_scan(); };
    CO_TRY(co_await run_bluetooth_step(operation, steps::start_scan, start));
    log_bluetooth_scan(context, fmt::format("scan started for {}ms", duration.count()));

    auto const started = std::chrono::steady_clock::now();
    PeripheralList found;
    std::set<std::string> seen;
    while (std::chrono::steady_clock::now() - started < duration) {
        if (!operation.is_current()) {
            co_await stop_scan(adapter, timings.stop_scan);
            co_return cancellation_error();
        }
        auto const elapsed = std::chrono::steady_clock::now() - started;
        std::chrono::steady_clock::duration wait = timings.event_wait_after_deadline;
        if (elapsed < duration)
            wait = std::min<std::chrono::steady_clock::duration>(duration - elapsed, timings.event_wait);
        auto next = co_await events->next(wait);
        if (next.kind == Stream<CentralEvent>::Next::Kind::Closed)
            break;
        if (next.kind == Stream<CentralEvent>::Next::Kind::TimedOut)
            continue;
        auto id = event_peripheral_id(*next.item);
        if (!id)
            continue;
        auto look_up = [adapter, id = *id] { return adapter->peripheral(id); };
        auto looked_up = co_await bounded_call(timings.peripheral_lookup, look_up);
        if (looked_up && *looked_up)
            push_unique_peripheral(found, seen, std::move(**looked_up));
    }
    co_await stop_scan(adapter, timings.stop_scan);
    log_bluetooth_scan(context, fmt::format("scan event collection finished with {} unique peripheral(s)", found.size()));
    CO_TRY(check_cancelled(operation));

    auto list = [adapter] { return adapter->peripherals(); };
    CO_TRY_ASSIGN(auto listed, co_await run_bluetooth_step(operation, steps::read_scan_results, list));
    for (auto& peripheral : listed)
        push_unique_peripheral(found, seen, std::move(peripheral));
    log_bluetooth_scan(context, fmt::format("scan result collection finished with {} total unique peripheral(s)", found.size()));
    co_return found;
}

Task<BluetoothDeviceSummary> summarize_peripheral(BluetoothOperation operation, std::shared_ptr<BlePeripheral> peripheral)
{
    auto read_properties = [peripheral] { return peripheral->properties(); };
    auto read = co_await bounded_call(operation.timings().properties_read, read_properties);
    std::optional<platform::ble::PeripheralProperties> properties;
    if (read && *read)
        properties = std::move(**read);
    co_return summary_from_properties(peripheral->id(), peripheral->address(), properties);
}

void push_unique_peripheral(PeripheralList& list, std::set<std::string>& seen_ids, std::shared_ptr<BlePeripheral> peripheral)
{
    if (seen_ids.insert(peripheral->id().text()).second)
        list.push_back(std::move(peripheral));
}

std::optional<platform::ble::PeripheralId> event_peripheral_id(CentralEvent const& event)
{
    if (event.kind == CentralEvent::Kind::StateUpdate)
        return std::nullopt;
    return event.peripheral;
}

}
