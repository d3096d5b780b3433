#include "modules/local_mcp/stdio/probe.h"

#include "modules/local_mcp/stdio/process.h"
#include "modules/local_mcp/stdio/session.h"
#include "modules/local_mcp/stdio/supervisor.h"
#include "modules/local_mcp/stdio/within.h"
#include "shared/text.h"

#include <algorithm>
#include <array>

namespace kestrin::modules::local_mcp::stdio {

namespace {

namespace asio = shared::async::asio;
namespace fs = std::filesystem;
using shared::json::Json;
using shared::json::OrderedJson;

constexpr std::string_view kProbeTimeout = "stdio_probe_timeout";

// Codes that describe the launch itself, where a standard-error line would only mislead.
constexpr std::array<std::string_view, 5> kBareCodes = { "stdio_invalid_args", "stdio_invalid_command", "stdio_command_not_found",
    "desktop_mcp_unavailable", "stdio_unsupported_protocol" };

std::string code_of(Error const& error) { return error.code.empty() ? error.message : error.code; }

Error probe_failure(Error const& error, StderrRing const& ring)
{
    auto code = code_of(error);
    auto text = format_probe_error(code, ring);
    return Error::with_code(std::move(code), std::move(text));
}

OrderedJson found_entry(fs::path const& path)
{
    OrderedJson entry { { "available", true } };
    auto name = shared::text::decode_lossy_utf8(path.filename().native());
    if (!name.empty())
        entry["resolvedName"] = std::move(name);
    return entry;
}

}

shared::async::Task<ErrorOr<std::vector<Json>>> probe_server(StdioLaunchSpec launch, std::chrono::milliseconds budget)
{
    auto const deadline = std::chrono::steady_clock::now() + budget;
    auto ring = std::make_shared<StderrRing>();

    auto left = remaining_budget(deadline);
    if (!left)
        co_return launch_error(kProbeTimeout);
    auto executor = co_await asio::this_coro::executor;
    auto started = co_await within(start_session(executor, std::move(launch), ring, std::nullopt), *left);
    if (!started)
        co_return launch_error(kProbeTimeout);
    if (!*started)
        co_return probe_failure(started->error(), *ring);
    auto session = std::move(**started);

    left = remaining_budget(deadline);
    if (!left) {
        co_await session->shutdown();
        co_return launch_error(kProbeTimeout);
    }
    auto listed = co_await within(session->list_tools(), *left);
    co_await session->shutdown();
    if (!listed)
        co_return launch_error(kProbeTimeout);
    if (!*listed)
        co_return probe_failure(listed->error(), *ring);
    co_return std::move(**listed);
}

std::string format_probe_error(std::string_view code, StderrRing const& ring)
{
    if (std::ranges::find(kBareCodes, code) != kBareCodes.end())
        return std::string(code);
    if (auto line = latest_stderr_line(ring))
        return std::string(code) + ": " + *line;
    return std::string(code);
}

OrderedJson runtime_entry(std::string_view name, std::vector<fs::path> const& search_dirs)
{
    OrderedJson const missing { { "available", false } };
    auto const trimmed = shared::text::trim(name);
    if (trimmed.empty())
        return missing;
    if (process::has_path_separator(trimmed)) {
        fs::path path(trimmed);
        return process::is_executable_file(path) ? found_entry(path) : missing;
    }
    std::error_code error;
    for (auto const& dir : search_dirs) {
        if (!fs::is_directory(dir, error))
            continue;
        auto candidate = dir / fs::path(trimmed);
        if (process::is_executable_file(candidate))
            return found_entry(candidate);
    }
    return missing;
}

OrderedJson probe_runtime_status()
{
    auto const dirs = process::executable_search_dirs();
    return { { "npx", runtime_entry("npx", dirs) }, { "uvx", runtime_entry("uvx", dirs) } };
}

}
