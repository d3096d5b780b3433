#pragma once
// The error of every distribution-sidecar operation, and the fixed failures of a sidecar run.

#include "shared/error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrin::modules::distribution {

// `code` is snake_case (a fixed run-failure code or one the sidecar reported); `message` is shown unchanged;
// `http_status` is only ever set from a marketplace error line.
struct DistributionError {
    std::string code;
    std::string message;
    std::optional<std::uint16_t> http_status;

    bool operator==(DistributionError const&) const = default;
};

template<typename T>
using DistributionResult = ErrorOr<T, DistributionError>;

enum class RunFailure { Cancelled, TimedOut, OutputOverLimit, StartFailed, WaitFailed };

// The fixed code and message of a run failure.
DistributionError process_error(RunFailure);
// The one error of a protocol violation: "distribution_output_invalid", "Application distribution output is invalid".
DistributionError invalid_output();

}
