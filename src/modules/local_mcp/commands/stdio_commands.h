#pragma once
// The page's commands for stdio tool servers: a trial run, adding one (after its trial run), and whether npx
// and uvx are installed; with the checks of the add form and the new record it stores.

#include "modules/local_mcp/commands/page_command.h"
#include "modules/local_mcp/stdio/launch.h"
#include "modules/local_mcp/store/connection.h"

#include <chrono>

namespace kestrin::modules::local_mcp::commands {

// The trimmed name, or "stdio_consent_required", "stdio_invalid_preset", "A connection name is required".
ErrorOr<std::string> validate_stdio_add_inputs(std::string_view name, bool consent, std::optional<store::ConnectionPreset>);
// The new, enabled stdio record of a probed launch; "endpoint" is the display command line.
store::Connection build_stdio_connection(std::string name, stdio::StdioLaunchSpec const&, std::vector<shared::json::Json> tools,
    std::optional<store::ConnectionPreset>);
// The command and its arguments as one line, quoted where needed, at most 512 characters.
std::string display_command_line(std::string_view command, std::vector<std::string> const& args);

// {"tools", "approvedCommandHash"}; nothing is stored. The page's command has no hub state to read, so it
// passes the standard probe budget.
shared::async::Task<ErrorOr<shared::json::OrderedJson>> probe_stdio(std::chrono::milliseconds budget, std::string command,
    std::optional<std::vector<std::string>> args, std::optional<stdio::Environment> env, bool consent);
// The ConnectionView of the new record; the probe runs within the supervisor's probe budget, before the
// connection-list lock is taken.
shared::async::Task<ErrorOr<shared::json::OrderedJson>> add_stdio(shell::AppHandle&, std::shared_ptr<store::LocalMcpState>, std::string name,
    std::string command, std::optional<std::vector<std::string>> args, std::optional<stdio::Environment> env, bool consent,
    std::optional<std::string> approved_command_hash, std::optional<store::ConnectionPreset>);
// {"npx": {"available", "resolvedName"?}, "uvx": ...}, or "stdio_runtime_probe_failed".
shared::async::Task<ErrorOr<shared::json::OrderedJson>> stdio_runtime_status();

}
