#pragma once
// A result handed from the D-Bus thread to a waiting coroutine. The coroutine may stop waiting (cancellation, as
// when a caller's time-out wins a race); the promise is then settled with a refusal at once, and whatever the D-Bus
// side delivers later is dropped. A promise dropped unsettled settles with the closed-connection text.

#include "shared/async.h"
#include "shared/error.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kestrin::platform::ble::bluez {

namespace asio = boost::asio;
using shared::async::Task;

inline constexpr char const* kConnectionClosedText = "the connection to the Bluetooth service was closed";
inline constexpr char const* kAbandonedText = "operation abandoned";

template<typename T>
class Promise {
public:
    using Deliver = std::move_only_function<void(ErrorOr<T>)>;

    explicit Promise(Deliver deliver)
        : m_deliver(std::move(deliver))
    {
    }
    ~Promise() { settle(Error::from_message(kConnectionClosedText)); }
    Promise(Promise const&) = delete;
    Promise& operator=(Promise const&) = delete;

    // Only the first call counts.
    void settle(ErrorOr<T> result)
    {
        Deliver deliver;
        {
            std::lock_guard lock(m_mutex);
            deliver = std::exchange(m_deliver, nullptr);
        }
        if (deliver)
            deliver(std::move(result));
    }

private:
    std::mutex m_mutex;
    Deliver m_deliver;
};

// Awaits the promise that `submit` receives and passes on to whoever settles it.
template<typename T, typename Submit>
Task<ErrorOr<T>> await_promise(Submit submit)
{
    return asio::async_initiate<decltype(asio::use_awaitable), void(ErrorOr<T>)>(
        [submit = std::move(submit)](auto handler) mutable {
            shared::async::OutsideWork outside(asio::get_associated_executor(handler));
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto promise = std::make_shared<Promise<T>>([handler = std::move(handler), outside = std::move(outside)](ErrorOr<T> result) mutable {
                outside.post([handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Promise<T>>(promise)](asio::cancellation_type) {
                    if (auto abandoned = weak.lock())
                        abandoned->settle(Error::from_message(kAbandonedText));
                });
            }
            submit(std::move(promise));
        },
        asio::use_awaitable);
}

}
