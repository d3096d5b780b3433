#pragma once
// A stdio step raced against what is left of its budget.

#include "shared/async.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <optional>

namespace kestrin::modules::local_mcp::stdio {

namespace detail {

// Inside the raced task a cancellation is a failed operation, never thrown: an abandoned start closes its
// session in order instead of unwinding, and the spawn's own hand-back of the result cannot throw it outside
// any handler (which would end the program).
template<typename T>
shared::async::Task<T> without_cancellation_throws(shared::async::Task<T> task)
{
    co_await shared::async::asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(task);
}

}

// The task's result, or nothing when `limit` ran out first; the unfinished task is cancelled and has ended when
// this returns. An exception that still escapes (the caller itself was cancelled) counts as running out of time.
template<typename T>
shared::async::Task<std::optional<T>> within(shared::async::Task<T> task, std::chrono::steady_clock::duration limit)
{
    using namespace shared::async::asio::experimental::awaitable_operators;
    shared::async::Timer timer(co_await shared::async::asio::this_coro::executor, limit);
    try {
        auto outcome = co_await (detail::without_cancellation_throws(std::move(task)) || timer.async_wait(shared::async::use_tuple));
        if (outcome.index() == 1)
            co_return std::nullopt;
        co_return std::get<0>(std::move(outcome));
    } catch (std::exception const&) {
        co_return std::nullopt;
    }
}

}
