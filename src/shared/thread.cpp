#include "shared/thread.h"

#include "shared/log.h"

#include <fmt/format.h>
#include <system_error>
#include <thread>

namespace kestrin::shared::thread {

bool run_guarded(std::string_view component, std::string_view what, std::function<void()> const& body) noexcept
{
    try {
        body();
        return true;
    } catch (std::exception const& error) {
        try {
            log::info(component, fmt::format("{} failed: {}", what, error.what()));
        } catch (...) {
        }
    } catch (...) {
        try {
            log::info(component, fmt::format("{} failed", what));
        } catch (...) {
        }
    }
    return false;
}

ErrorOr<void> start_detached(std::string component, std::string what, std::function<void()> body)
{
    try {
        std::thread([component = std::move(component), what = std::move(what), body = std::move(body)] {
            (void)run_guarded(component, what, body);
        }).detach();
    } catch (std::system_error const& error) {
        return Error::with_code("thread_failed", error.what());
    }
    return {};
}

}
