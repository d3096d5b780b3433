#include "modules/installer/installer.h"

#include "shared/spawn.h"
#include "shared/platform.h"
#include "shared/text.h"

#include <system_error>

namespace kestrin::modules::installer {

namespace {

namespace process = shared::process;
namespace text = shared::text;

constexpr std::size_t kProbeOutputCap = 1024 * 1024;

// This build's platform name, written where the page is told which system it runs on.

// The child's output when it started, exited normally with code 0 and did so within the time limit.
std::optional<process::Output> run_probe(std::vector<std::string> argv, ToolOptions const& options)
{
    // A version is read from either stream (some tools print it on standard error).
    process::Command command(std::move(argv), process::ProcessGroup::Supervised, process::StreamPolicy::keep_head(kProbeOutputCap),
        process::StreamPolicy::keep_head(kProbeOutputCap));
    command.environment = options.environment;
    command.deadline = std::chrono::steady_clock::now() + options.time_limit;
    auto output = process::run(command);
    if (!output || !output->success())
        return std::nullopt;
    return std::move(*output);
}

std::optional<std::string> node_version(std::string const& candidate, ToolOptions const& options)
{
    auto output = run_probe({ candidate, "--version" }, options);
    if (!output)
        return std::nullopt;
    auto const& printed = output->stdout_bytes.empty() ? output->stderr_bytes : output->stdout_bytes;
    auto decoded = process::decode_console_bytes(printed);
    auto version = text::trim(decoded);
    auto first_kept = version.find_first_not_of('v');
    return std::string(first_kept == std::string_view::npos ? std::string_view {} : version.substr(first_kept));
}

ComponentStatus probe_node(ToolOptions const& options)
{
    std::vector<std::string> candidates;
    if (auto located = locate_tool("node", options))
        candidates.push_back(std::move(*located));
    candidates.emplace_back("node");
    for (auto const& candidate : candidates) {
        if (auto version = node_version(candidate, options))
            return { true, std::move(*version), locate_tool("node", options), "ready" };
    }
    return { false, std::nullopt, std::nullopt, "missing" };
}

bool any_exists(std::span<std::string_view const> locations)
{
    for (auto location : locations) {
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::path(location), error))
            return true;
    }
    return false;
}

}

void to_json(shared::json::OrderedJson& json, ComponentStatus const& status)
{
    json = {
        { "installed", status.installed },
        { "version", status.version ? shared::json::OrderedJson(*status.version) : nullptr },
        { "path", status.path ? shared::json::OrderedJson(*status.path) : nullptr },
        { "status", status.status },
    };
}

void to_json(shared::json::OrderedJson& json, ToolsStatus const& tools)
{
    json = { { "curl", tools.curl }, { "tar", tools.tar }, { "ca_certificates", tools.ca_certificates } };
}

void to_json(shared::json::OrderedJson& json, EnvironmentStatus const& status)
{
    json = { { "platform", status.platform }, { "nodejs", status.nodejs }, { "openclaw", status.openclaw }, { "tools", status.tools } };
}

std::optional<std::string> locate_tool(std::string_view name, ToolOptions const& options)
{
    if (name.find('/') != std::string_view::npos) {
        std::error_code error;
        if (std::filesystem::is_regular_file(std::filesystem::path(name), error))
            return std::string(name);
        return std::nullopt;
    }
    auto output = run_probe({ "which", std::string(name) }, options);
    if (!output)
        return std::nullopt;
    auto printed = process::decode_console_bytes(output->stdout_bytes);
    std::string_view rest = printed;
    while (!rest.empty()) {
        auto line_end = rest.find('\n');
        auto line = text::trim(rest.substr(0, line_end));
        if (!line.empty())
            return std::string(line);
        if (line_end == std::string_view::npos)
            break;
        rest.remove_prefix(line_end + 1);
    }
    return std::nullopt;
}

bool tool_responds(std::string_view name, ToolOptions const& options)
{
    if (run_probe({ std::string(name), "--help" }, options))
        return true;
    return locate_tool(name, options).has_value();
}

EnvironmentStatus check_environment(ToolOptions const& options, std::span<std::string_view const> ca_certificate_locations)
{
    EnvironmentStatus status;
    status.nodejs = probe_node(options);
    status.openclaw = { false, std::nullopt, std::nullopt, "server-managed" };
    status.tools.curl = tool_responds("curl", options);
    status.tools.tar = tool_responds("tar", options);
    status.tools.ca_certificates = any_exists(ca_certificate_locations);
    status.platform = shared::platform::kName;
    return status;
}

}
