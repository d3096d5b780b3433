#pragma once
// Which outside tools this machine offers the page: a Node.js runtime (its version and path), curl, tar and
// a system CA certificate store. Probes run the tools directly, one after the other; each has a time limit,
// and a probe that cannot start, fails or runs out of time reads as "absent".

#include "shared/json.h"
#include "shared/process.h"

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin::modules::installer {

using shared::process::ToolOptions;

struct ComponentStatus {
    bool installed { false };
    std::optional<std::string> version;
    std::optional<std::string> path;
    // "ready", "missing", or "server-managed" for the agent gateway, which the runtime server manages.
    std::string status;

    bool operator==(ComponentStatus const&) const = default;
};

struct ToolsStatus {
    bool curl { false };
    bool tar { false };
    bool ca_certificates { false };

    bool operator==(ToolsStatus const&) const = default;
};

struct EnvironmentStatus {
    std::string platform;
    ComponentStatus nodejs;
    ComponentStatus openclaw;
    ToolsStatus tools;

    bool operator==(EnvironmentStatus const&) const = default;
};

void to_json(shared::json::OrderedJson&, ComponentStatus const&);
void to_json(shared::json::OrderedJson&, ToolsStatus const&);
void to_json(shared::json::OrderedJson&, EnvironmentStatus const&);

// Tested in this order; the first that exists (a file or a directory, links followed) is enough.
inline constexpr std::array<std::string_view, 3> kCaCertificateLocations {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/ssl/certs/ca-bundle.crt",
    "/usr/share/ca-certificates",
};

// A name with a slash answers itself when it names a regular file (links followed); any other name is looked
// up with `which`, whose first non-blank output line (trimmed) is the answer. Nothing when not found.
std::optional<std::string> locate_tool(std::string_view name, ToolOptions const& = {});

// True when `name --help` succeeds, or else when locate_tool finds the name.
bool tool_responds(std::string_view name, ToolOptions const& = {});

// Never fails: everything that cannot be probed reads as absent.
EnvironmentStatus check_environment(ToolOptions const& = {},
    std::span<std::string_view const> ca_certificate_locations = kCaCertificateLocations);

}
