#include "modules/local_mcp/stdio/probe.h"

namespace kestrin::modules::local_mcp::stdio {

// FIXME: placeholders until the probe is written.
shared::async::Task<ErrorOr<std::vector<shared::json::Json>>> probe_server(StdioLaunchSpec, std::chrono::milliseconds)
{
    co_return Error::from_message("stdio_probe_timeout");
}

std::string format_probe_error(std::string_view code, StderrRing const&) { return std::string(code); }

shared::json::OrderedJson runtime_entry(std::string_view, std::vector<std::filesystem::path> const&)
{
    return { { "available", false } };
}

shared::json::OrderedJson probe_runtime_status() { return { { "npx", runtime_entry("npx", {}) }, { "uvx", runtime_entry("uvx", {}) } }; }

}
