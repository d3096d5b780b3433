#pragma once
// Small utilities over outside tools: which processes listen on a local TCP port (lsof), a process's command
// line (ps), and turning a child's console bytes into text. Errors are plain texts for the caller.

#include "shared/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shared::process {

// How lsof and ps are run.
struct ToolOptions {
    // A tool still running after this long is killed and reported as failed with the detail "timed out".
    std::chrono::milliseconds time_limit { std::chrono::seconds(10) };
    // The tool's whole environment (its PATH is where the tool is looked up); nothing means the process's own.
    std::optional<std::map<std::string, std::string>> environment;
    // Bytes of standard output kept; a tool that prints more is reported as failed with the detail
    // "output exceeded {} bytes", never read in part.
    std::size_t output_cap { 1024 * 1024 };
};

// The ids of the processes listening on the TCP port, in order of first appearance. A failing lsof that
// prints nothing on standard output (no listener) gives an empty list. Callers kill what this returns, so an
// output cut at the cap is an error rather than a shorter list with a cut number at its end.
ErrorOr<std::vector<std::uint32_t>> listening_pids(std::uint16_t port, ToolOptions const& = {});

// The command line of the process, trimmed; an error when ps fails (for example when there is no such process).
ErrorOr<std::string> process_command_line(std::uint32_t pid, ToolOptions const& = {});

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string decode_console_bytes(std::string_view bytes);

// The bytes a stream kept of its end (StreamPolicy::keep_tail), without what is left of a UTF-8 character cut
// at their start when the stream was cut.
std::string_view whole_characters_of_tail(std::string_view bytes, bool truncated);

}
