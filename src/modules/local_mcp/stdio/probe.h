#pragma once
// A trial run of a stdio tool server before it is added (or while it is disabled): start it, shake hands, list
// its tools and stop it, within a budget and without the supervisor; and whether the package runners npx and
// uvx are installed.

#include "modules/local_mcp/stdio/launch.h"
#include "modules/local_mcp/stdio/stderr.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::stdio {

// The server's tools, or a failure whose message is the text to show ("stdio_probe_timeout", or
// `format_probe_error`'s) and whose code is the bare error code. Nothing of the server runs afterwards.
shared::async::Task<ErrorOr<std::vector<shared::json::Json>>> probe_server(StdioLaunchSpec, std::chrono::milliseconds budget);
// Launch-check codes bare; any other code followed by ": " and the ring's newest line, when it has one.
std::string format_probe_error(std::string_view code, StderrRing const&);

// {"available", "resolvedName"?}.
shared::json::OrderedJson runtime_entry(std::string_view name, std::vector<std::filesystem::path> const& search_dirs);
// {"npx": entry, "uvx": entry}; file-system checks only.
shared::json::OrderedJson probe_runtime_status();

}
