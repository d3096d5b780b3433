#include "shared/process.h"

#include "shared/env.h"
#include "shared/spawn.h"
#include "shared/text.h"

#include <fmt/format.h>
#include <limits>
#include <unordered_set>

namespace kestrin::shared::process {

namespace {

struct ToolTexts {
    std::string_view start_failed; // "{}" is the system's error text
    std::string_view run_failed;   // "{}" is the tool's standard error, or "timed out"
};

constexpr ToolTexts kLsofTexts { "执行 lsof 失败: {}", "lsof 执行失败: {}" };
constexpr ToolTexts kPsTexts { "执行 ps 失败: {}", "ps 执行失败: {}" };
constexpr std::size_t kToolStderrCap = 64 * 1024;

std::string trimmed_text(std::string_view bytes) { return std::string(text::trim(decode_console_bytes(bytes))); }

// Runs the tool to its end. The tool's own exit status is left to the caller; a start failure or a time-out
// is already the caller's error.
ErrorOr<Output> run_tool(std::vector<std::string> argv, ToolTexts const& texts, ToolOptions const& options)
{
    // Standard output past the cap fails the run, so the rest is never read; the end of standard error says why
    // a tool failed.
    Command command(std::move(argv), ProcessGroup::Supervised, StreamPolicy::kill_past(options.output_cap), StreamPolicy::keep_tail(kToolStderrCap));
    command.environment = options.environment;
    command.deadline = std::chrono::steady_clock::now() + options.time_limit;
    auto output = run(command);
    if (!output)
        return Error::from_message(fmt::format(fmt::runtime(texts.start_failed), output.error().message));
    if (output->ending == Ending::TimedOut)
        return Error::from_message(fmt::format(fmt::runtime(texts.run_failed), "timed out"));
    // Without its exit status a tool's silence proves nothing: it fails like a tool that said why.
    if (output->ending == Ending::WaitFailed)
        return Error::from_message(fmt::format(fmt::runtime(texts.run_failed), output->wait_failure ? output->wait_failure->message : std::string()));
    if (output->stdout_truncated)
        return Error::from_message(fmt::format(fmt::runtime(texts.run_failed), fmt::format("output exceeded {} bytes", options.output_cap)));
    return output;
}

}

ErrorOr<std::vector<std::uint32_t>> listening_pids(std::uint16_t port, ToolOptions const& options)
{
    auto output = TRY(run_tool({ "lsof", "-ti", fmt::format("TCP:{}", port), "-sTCP:LISTEN" }, kLsofTexts, options));
    if (!output.success() && !output.stdout_bytes.empty())
        return Error::from_message(fmt::format(fmt::runtime(kLsofTexts.run_failed), trimmed_text(output.stderr_bytes)));

    std::vector<std::uint32_t> pids;
    std::unordered_set<std::uint32_t> seen;
    auto text = decode_console_bytes(output.stdout_bytes);
    std::string_view rest = text;
    for (;;) {
        auto line_feed = rest.find('\n');
        auto number = env::parse_u64(rest.substr(0, line_feed));
        if (number && *number <= std::numeric_limits<std::uint32_t>::max()) {
            auto pid = static_cast<std::uint32_t>(*number);
            if (seen.insert(pid).second)
                pids.push_back(pid);
        }
        if (line_feed == std::string_view::npos)
            break;
        rest.remove_prefix(line_feed + 1);
    }
    return pids;
}

ErrorOr<std::string> process_command_line(std::uint32_t pid, ToolOptions const& options)
{
    auto output = TRY(run_tool({ "ps", "-p", std::to_string(pid), "-o", "command=" }, kPsTexts, options));
    if (!output.success())
        return Error::from_message(fmt::format(fmt::runtime(kPsTexts.run_failed), trimmed_text(output.stderr_bytes)));
    return trimmed_text(output.stdout_bytes);
}

std::string decode_console_bytes(std::string_view bytes) { return text::decode_lossy_utf8(bytes); }

std::string_view whole_characters_of_tail(std::string_view bytes, bool truncated)
{
    if (!truncated)
        return bytes;
    // A character is at most four bytes: at most three continuation bytes can be left of one.
    for (int dropped = 0; dropped < 3 && !bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 0xc0) == 0x80; ++dropped)
        bytes.remove_prefix(1);
    return bytes;
}

}
