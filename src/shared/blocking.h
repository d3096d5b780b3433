#pragma once
// Blocking work whose failure is the caller's own error: a job on the blocking pool that ends by an exception
// answers with the error its caller names instead of passing the exception on.

#include "shared/async.h"
#include "shared/error.h"

#include <exception>
#include <string>
#include <utility>

namespace kestrin::shared::async {

// Awaits `function()` on the blocking pool, as spawn_blocking does; a job that throws gives `failure` instead.
template<typename Function, typename Failure>
auto spawn_blocking_or(Function function, Failure failure) -> Task<detail::BlockingResult<Function>>
{
    try {
        co_return co_await spawn_blocking(std::move(function));
    } catch (...) {
    }
    co_return std::move(failure);
}

// As spawn_blocking_or, with the error text `prefix` followed by the exception's own text (`unknown` for one that
// is no std::exception).
template<typename Function>
auto spawn_blocking_or_message(Function function, std::string prefix, std::string unknown = "unknown failure")
    -> Task<detail::BlockingResult<Function>>
{
    std::string text;
    try {
        co_return co_await spawn_blocking(std::move(function));
    } catch (std::exception const& error) {
        text = error.what();
    } catch (...) {
        text = std::move(unknown);
    }
    co_return Error::from_message(std::move(prefix) + text);
}

}
