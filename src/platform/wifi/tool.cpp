#include "platform/wifi/tool.h"

#include "shared/spawn.h"
#include "shared/text.h"

#include <cstddef>
#include <cstring>
#include <fmt/format.h>

namespace kestrin::platform::wifi {

namespace process = shared::process;

namespace {

constexpr std::size_t kToolStdoutCap = 16 * 1024 * 1024;
// The end of standard error says why the tool failed.
constexpr std::size_t kToolStderrCap = 1024 * 1024;

std::string describe_status(process::Output const& output)
{
    if (output.ending == process::Ending::WaitFailed)
        return fmt::format("unknown status ({})", output.wait_failure ? output.wait_failure->message : std::string());
    if (output.ending == process::Ending::Signaled) {
        char const* name = sigabbrev_np(output.signal);
        if (!name)
            return fmt::format("signal: {}", output.signal);
        return fmt::format("signal: {} (SIG{})", output.signal, name);
    }
    return fmt::format("exit status: {}", output.exit_code);
}

}

ErrorOr<std::string> run_tool(ToolCall const& call)
{
    auto timed_out = Error::with_code("timed_out", fmt::format("{} timed out", call.program));
    // A tool started after the deadline would only be killed at once.
    if (std::chrono::steady_clock::now() >= call.deadline)
        return timed_out;

    std::vector<std::string> argv { call.program };
    argv.insert(argv.end(), call.arguments.begin(), call.arguments.end());
    process::Command command(std::move(argv), process::ProcessGroup::Supervised, process::StreamPolicy::keep_head(kToolStdoutCap),
        process::StreamPolicy::keep_tail(kToolStderrCap));
    command.environment = call.environment;
    command.stdin_mode = process::Stdin::Null;
    command.deadline = call.deadline;

    auto output = process::run(command);
    if (!output.has_value())
        return Error::with_code("not_started", fmt::format("{} failed to start: {}", call.program, output.error().message));

    switch (output->ending) {
    case process::Ending::TimedOut:
    case process::Ending::Cancelled:
        return timed_out;
    case process::Ending::Exited:
    case process::Ending::Signaled:
    case process::Ending::WaitFailed:
        break;
    }
    if (!output->success()) {
        auto code = output->ending == process::Ending::Signaled ? std::string("signaled")
            : output->ending == process::Ending::WaitFailed     ? std::string("wait_failed")
                                                                : fmt::format("exit_status_{}", output->exit_code);
        auto status = describe_status(*output);
        auto errors = shared::text::decode_lossy_utf8(output->stderr_bytes);
        auto detail = shared::text::trim(errors);
        if (detail.empty())
            return Error::with_code(std::move(code), fmt::format("{} exited with {}", call.program, status));
        return Error::with_code(std::move(code), fmt::format("{} exited with {}: {}", call.program, status, detail));
    }
    if (!shared::text::is_valid_utf8(output->stdout_bytes))
        return Error::with_code("not_utf8", fmt::format("{} returned non-UTF-8 output: invalid UTF-8 sequence", call.program));
    return std::move(output->stdout_bytes);
}

}
