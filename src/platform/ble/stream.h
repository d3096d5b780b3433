#pragma once
// An unbounded first-in first-out queue that one coroutine reads with a bounded wait, fed from any thread.
// Back ends use it for central events and notifications; callers use it to hand results across tasks.

#include "shared/async.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrin::platform::ble {

namespace asio = boost::asio;

template<typename T>
class Stream {
public:
    // Made on `executor`'s runtime; fed and destroyed anywhere, also after that runtime is gone.
    explicit Stream(asio::any_io_executor executor)
        : m_outside(executor)
        , m_doorbell(std::make_shared<Doorbell>(std::move(executor), 1))
    {
    }
    ~Stream()
    {
        // The doorbell belongs to the runtime's context: it is let go there, or kept once the context is gone.
        m_outside.post([doorbell = std::move(m_doorbell)] {});
    }
    Stream(Stream const&) = delete;
    Stream& operator=(Stream const&) = delete;

    struct Next {
        enum class Kind { Item, TimedOut, Closed };
        Kind kind { Kind::TimedOut };
        std::optional<T> item;
    };

    // Ignored once the stream is closed.
    void push(T item)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return;
            m_items.push_back(std::move(item));
        }
        ring();
    }

    // Items already queued are still delivered; then every wait reports Closed.
    void close()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        ring();
    }

    bool is_closed() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    std::optional<T> try_pop()
    {
        std::lock_guard lock(m_mutex);
        if (m_items.empty())
            return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    // The next item, waiting at most `max_wait`; one reader at a time.
    shared::async::Task<Next> next(std::chrono::steady_clock::duration max_wait)
    {
        using namespace asio::experimental::awaitable_operators;
        auto const deadline = std::chrono::steady_clock::now() + max_wait;
        while (true) {
            {
                std::lock_guard lock(m_mutex);
                if (!m_items.empty()) {
                    Next next { Next::Kind::Item, std::move(m_items.front()) };
                    m_items.pop_front();
                    co_return next;
                }
                if (m_closed)
                    co_return Next { Next::Kind::Closed, std::nullopt };
            }
            auto const now = std::chrono::steady_clock::now();
            if (now >= deadline)
                co_return Next { Next::Kind::TimedOut, std::nullopt };
            // A ring may be stale (its item already taken) or lost to the timer; the queue is checked either way.
            shared::async::Timer timer(co_await asio::this_coro::executor);
            timer.expires_at(deadline);
            co_await (m_doorbell->async_receive(shared::async::use_tuple) || timer.async_wait(shared::async::use_tuple));
        }
    }

private:
    using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    // Posted: a waiting reader must not resume inside push() or close(), where the caller may hold its own locks.
    void ring()
    {
        m_outside.post(
            [weak = std::weak_ptr(m_doorbell)] {
                if (auto doorbell = weak.lock())
                    doorbell->try_send(boost::system::error_code {});
            },
            shared::async::OutsideWork::Late::Destroy);
    }

    mutable std::mutex m_mutex;
    std::deque<T> m_items;
    bool m_closed { false };
    shared::async::OutsideWork m_outside;
    std::shared_ptr<Doorbell> m_doorbell;
};

}
