#pragma once
// The catalogue the robot's agent sees: the enabled tools of all enabled connections, each under an alias
// "desktop_mcp_..." that tells it apart from the others, with its definition rewritten for the robot (a
// prefixed description, a trimmed input schema), its pin priority for routing, and the catalogue version the
// robot confirms.

#include "modules/local_mcp/store/connection.h"
#include "shared/json.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::catalog {

struct CatalogRoutingStatusView;

// One enabled tool with its final alias.
struct ResolvedCatalogEntry {
    std::shared_ptr<store::Connection const> connection;
    shared::json::Json tool; // as the connection stores it
    std::string alias;
};

// One entry of the enabled-tool index.
struct IndexedTool {
    std::string alias;
    std::string connection_name;
    std::string tool_name;
    std::string description;         // the tool's own, empty when it has none
    shared::json::Json input_schema; // compacted
    shared::json::Json definition;   // {"name": alias, "description": "[connection / tool] ...", "inputSchema"}
    std::size_t connection_rank { 0 };
    std::size_t catalog_position { 0 };
    int pin_priority { 2 };
};

struct ConnectionLabel {
    std::string text;
    bool fixed { false };
};

// ASCII letters and digits lower-cased; every other run becomes one "_" after a letter or digit; no trailing "_".
std::string slug(std::string_view);
std::string tool_alias(std::string_view label, std::string_view tool_name);
// The preset's recommended tools; nothing for presets without a list.
std::optional<std::vector<std::string_view>> preset_tools(std::optional<store::ConnectionPreset>);
bool is_tool_enabled(std::optional<store::ConnectionPreset>, std::optional<std::vector<std::string>> const& disabled_tools, std::string_view tool_name);
shared::json::Json compact_schema(shared::json::Json const&);

ConnectionLabel connection_label(store::Connection const&);
std::vector<ResolvedCatalogEntry> resolved_catalog_entries(std::vector<store::Connection> const&);
std::vector<IndexedTool> index_enabled_tools(std::vector<store::Connection> const&);

struct CurrentCatalog {
    shared::json::Json tools; // the routed tool list, a JSON array
    std::string version;      // 64 lower-case hexadecimal digits
};
// `revision` is the catalogue revision of LocalMcpState (a UUID), when there is one.
CurrentCatalog current_catalog(std::vector<store::Connection> const&, std::optional<std::string> const& revision);
CatalogRoutingStatusView routing_status_for_connections(std::vector<store::Connection> const&);

}
