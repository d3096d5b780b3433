#pragma once
// Running one Bluetooth call bounded in time. A step is also raced against the operation's cancellation; the
// call that loses the race is abandoned: it runs on in the background, is asked to stop, and its result is dropped.

#include "modules/bluetooth/state.h"
#include "platform/ble/stream.h"
#include "shared/async.h"
#include "shared/error.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrin::modules::bluetooth {

namespace commands {

inline constexpr std::string_view cancellation_text = "Bluetooth operation cancelled.";
// "Bluetooth operation cancelled."
Error cancellation_error();
// The failure cancellation_error() when a newer operation or a cancel has moved the counter.
ErrorOr<void> check_cancelled(BluetoothOperation const&);

}

// A step's limit (a member of BluetoothTimings), its text on time-out and the prefix of its failure texts.
struct StepKind {
    Duration BluetoothTimings::* limit;
    std::string_view timeout_text;
    std::string_view failure_prefix;
};

namespace steps {
inline constexpr StepKind create_manager { &BluetoothTimings::manager_creation, "Bluetooth manager initialization timed out.", "" };
inline constexpr StepKind list_adapters { &BluetoothTimings::adapter_lookup, "Bluetooth adapter lookup timed out.",
    "Failed to list Bluetooth adapters: " };
inline constexpr StepKind read_adapter_state { &BluetoothTimings::adapter_state,
    "Bluetooth adapter did not respond while reading its state.", "Failed to read Bluetooth adapter state: " };
inline constexpr StepKind subscribe_scan_events { &BluetoothTimings::event_subscription,
    "Bluetooth scan event subscription timed out.", "Failed to subscribe to BLE scan events: " };
inline constexpr StepKind start_scan { &BluetoothTimings::scan_start, "Bluetooth scan did not start in time.",
    "Failed to start BLE scan: " };
inline constexpr StepKind read_scan_results { &BluetoothTimings::scan_results, "Bluetooth scan result collection timed out.",
    "Failed to read BLE scan results: " };
inline constexpr StepKind check_connection_state { &BluetoothTimings::connection_state,
    "Bluetooth connection state check timed out.", "Failed to read BLE connection state: " };
inline constexpr StepKind subscribe_notifications { &BluetoothTimings::notification_subscription,
    "Bluetooth notification subscription timed out.", "Failed to subscribe to Kestrin BLE notifications: " };
inline constexpr StepKind open_notification_stream { &BluetoothTimings::notification_stream,
    "Bluetooth notification stream setup timed out.", "Failed to open Kestrin BLE notification stream: " };
inline constexpr StepKind write_protocol_message { &BluetoothTimings::protocol_write, "Bluetooth protocol write timed out.",
    "Failed to write BLE protocol payload: " };
}

namespace detail {

template<typename F>
using CallResult = typename std::invoke_result_t<F&>::value_type;

// One call running on its own strand; its result arrives in `outcome`.
template<typename R>
class DetachedCall : public std::enable_shared_from_this<DetachedCall<R>> {
public:
    explicit DetachedCall(shared::async::asio::any_io_executor executor)
        : outcome(executor)
        , m_strand(shared::async::asio::make_strand(executor))
    {
    }

    template<typename F>
    static std::shared_ptr<DetachedCall> start(shared::async::asio::any_io_executor executor, F make_call)
    {
        namespace asio = shared::async::asio;
        auto call = std::make_shared<DetachedCall>(executor);
        asio::co_spawn(call->m_strand, guarded(std::move(make_call)),
            asio::bind_cancellation_slot(call->m_signal.slot(), [call](std::exception_ptr failure, R result) {
                if (failure)
                    result = R(Error::from_message("Bluetooth call failed"));
                call->outcome.push(std::move(result));
            }));
        return call;
    }

    // Asks the call to stop; whatever it still produces is dropped.
    void abandon()
    {
        shared::async::asio::post(m_strand, [call = this->shared_from_this()] {
            call->m_signal.emit(shared::async::asio::cancellation_type::terminal);
        });
    }

    platform::ble::Stream<R> outcome;

private:
    template<typename F>
    static Task<R> guarded(F make_call)
    {
        try {
            co_return co_await make_call();
        } catch (std::exception const& error) {
            co_return R(Error::from_message(error.what()));
        }
    }

    shared::async::asio::strand<shared::async::asio::any_io_executor> m_strand;
    shared::async::asio::cancellation_signal m_signal;
};

}

// Runs a step of `operation`: refused at once when the operation is stale; else the step's value or its failure
// text (`failure_prefix` and the library's text), `timeout_text` once `limit` has passed, or the cancellation
// text when the operation goes stale meanwhile (noticed within one cancellation poll) or by the time it ends.
// `make_step` is called once and returns the awaitable; it must own what the step uses.
template<typename F>
auto run_bluetooth_step(BluetoothOperation operation, std::optional<Duration> limit, std::string timeout_text,
    std::string failure_prefix, F make_step) -> Task<detail::CallResult<F>>
{
    using Result = detail::CallResult<F>;
    if (auto current = commands::check_cancelled(operation); !current)
        co_return Result(current.error());
    auto executor = co_await shared::async::asio::this_coro::executor;
    auto call = detail::DetachedCall<Result>::start(executor, std::move(make_step));
    auto const started = std::chrono::steady_clock::now();
    while (true) {
        if (!operation.is_current()) {
            call->abandon();
            co_return Result(commands::cancellation_error());
        }
        std::chrono::steady_clock::duration wait = operation.timings().cancellation_poll;
        if (limit) {
            auto const left = started + *limit - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                call->abandon();
                co_return Result(Error::from_message(timeout_text));
            }
            wait = std::min(wait, left);
        }
        auto next = co_await call->outcome.next(wait);
        if (next.kind != platform::ble::Stream<Result>::Next::Kind::Item)
            continue;
        if (auto current = commands::check_cancelled(operation); !current)
            co_return Result(current.error());
        if (!next.item->has_value())
            co_return Result(Error::from_message(failure_prefix + next.item->error().message));
        co_return std::move(*next.item);
    }
}

template<typename F>
auto run_bluetooth_step(BluetoothOperation operation, StepKind kind, F make_step) -> Task<detail::CallResult<F>>
{
    auto const limit = operation.timings().*kind.limit;
    return run_bluetooth_step(std::move(operation), limit, std::string(kind.timeout_text), std::string(kind.failure_prefix),
        std::move(make_step));
}

// A best-effort call: its result, or nothing when `limit` passes first (the call is then abandoned).
template<typename F>
auto bounded_call(Duration limit, F make_call) -> Task<std::optional<detail::CallResult<F>>>
{
    using Result = detail::CallResult<F>;
    auto executor = co_await shared::async::asio::this_coro::executor;
    auto call = detail::DetachedCall<Result>::start(executor, std::move(make_call));
    auto next = co_await call->outcome.next(limit);
    if (next.kind != platform::ble::Stream<Result>::Next::Kind::Item) {
        call->abandon();
        co_return std::nullopt;
    }
    co_return std::move(next.item);
}

}
