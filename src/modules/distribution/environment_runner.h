#pragma once
// The collecting runner: starts a sidecar child in its own process group, keeps at most 1 MiB of each output
// pipe while it runs, and hands both over after its exit. Cancel, time-out and output over the limit end the run
// early; every way out kills the child's whole group once.

#include "modules/distribution/distribution_error.h"
#include "shared/error.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::modules::distribution {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

struct CommandSpec {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path working_directory;
    EnvironmentPairs set_environment;
    std::vector<std::string> remove_environment;
};

struct CollectedOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool exit_success { false };
};

inline constexpr std::size_t kCollectedPipeLimit = 1024 * 1024;

ErrorOr<CollectedOutput, RunFailure> run_command(CommandSpec const&, std::optional<std::chrono::nanoseconds> timeout, CancelFlag const& cancel);

// The process's environment with `remove` taken out and `set` applied in order; what a sidecar child gets.
std::map<std::string, std::string> child_environment(EnvironmentPairs const& set, std::vector<std::string> const& remove);

}
