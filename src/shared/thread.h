#pragma once
// Threads whose bodies cannot end the program: an exception that escapes a thread body calls std::terminate, so
// every body the program starts on a thread of its own runs inside this guard.

#include "shared/error.h"

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace kestrin::shared::thread {

// Runs `body`; an exception it lets escape is logged as "[component] <what> failed: <reason>" and swallowed.
// Returns whether the body ended normally.
bool run_guarded(std::string_view component, std::string_view what, std::function<void()> const& body) noexcept;

// Starts a detached thread running `body` under run_guarded. An error (code "thread_failed", the system's text)
// when no thread can be started.
ErrorOr<void> start_detached(std::string component, std::string what, std::function<void()> body);

}
