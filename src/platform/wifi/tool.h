#pragma once
// Runs one outside tool to its end or to the deadline and turns every way it can go wrong into a text.

#include "shared/error.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::platform::wifi {

struct ToolCall {
    // Looked up in the environment's PATH; failure texts name it as written here.
    std::string program;
    std::vector<std::string> arguments;
    std::chrono::steady_clock::time_point deadline;
    // The child's whole environment; nothing means ours.
    std::optional<std::map<std::string, std::string>> environment;
};

// The tool's standard output, untrimmed. Failure texts: "{program} failed to start: {reason}",
// "{program} exited with {status}: {stderr}" (or without ": {stderr}" when stderr is blank),
// "{program} returned non-UTF-8 output: {reason}" and "{program} timed out"; their codes are "not_started",
// "exit_status_{code}" or "signaled", "not_utf8" and "timed_out".
ErrorOr<std::string> run_tool(ToolCall const&);

}
