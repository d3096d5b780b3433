#pragma once
// kestrin-desktop (or the same entry point built with a fixture page) as a child process under X, with a home, data
// directories and the shared runtime instance root of its own below a scratch directory.

#include "program.h"
#include "shared/spawn.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestrin::desktop::testing {

// Past this a program is killed and its test fails, so a hang cannot eat the test run's time.
inline constexpr auto kProgramDeadline = std::chrono::seconds(90);

// Starts `program` below `scratch`, no daemon started and no session bus unless `changes` say otherwise. With
// `on_stderr_line`, standard error goes there line by line instead of into the Output. Fails the test and returns
// nothing when it cannot start.
std::unique_ptr<shared::process::Child> start_program(std::filesystem::path const& scratch, std::string const& program,
    lib::testing::EnvironmentChanges changes = {}, std::function<void(std::string_view)> on_stderr_line = {},
    std::chrono::steady_clock::duration deadline = kProgramDeadline);

// `text` with its %XX escapes decoded.
std::string percent_decoded(std::string_view text);

}
