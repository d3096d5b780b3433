#pragma once
// The hub's tool connections and the file local-mcp.json that holds them (one JSON array, in connection
// order). There is no copy of the list in memory: every operation reads the file while it holds the
// connection-list lock of LocalMcpState, changes its own copies and writes the whole list back.

#include "shared/error.h"
#include "shared/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::local_mcp::store {

struct Providers;

// What serves a connection's tools; the order is the enumeration's order.
enum class Provider { Http, Stdio, FeishuCli, NeteaseManaged, CodexManaged };

// A known kind of tool server whose recommended tools the hub knows.
enum class ConnectionPreset { Obsidian, Netease, Filesystem, Fetch, Memory, Time, Github };

std::string_view to_string(Provider);
std::string_view to_string(ConnectionPreset);
std::optional<Provider> parse_provider(std::string_view);
std::optional<ConnectionPreset> parse_preset(std::string_view);

// One configured connection. Records are plain values: copying one copies every field.
struct Connection {
    std::string id; // lower-case hyphenated UUID
    std::string name;
    std::string endpoint; // the URL, the HTTPS origin of a private endpoint, a stdio command's display form, or empty
    bool enabled { false };
    std::optional<ConnectionPreset> preset;
    Provider provider { Provider::Http };
    std::vector<std::string> feishu_capabilities;
    bool has_token { false };
    bool private_endpoint { false };
    std::optional<std::string> stdio_command;
    std::vector<std::string> stdio_args;
    std::vector<std::string> stdio_env_keys;
    std::optional<std::string> approved_command_hash;
    std::vector<shared::json::Json> tools; // as the server listed them
    std::optional<std::vector<std::string>> disabled_tools; // absent: no customised selection

    bool operator==(Connection const&) const = default;
};

// The file's record: keys in declared order, fields at their "absent" value left out ("disabledTools" is
// written whenever present, also when empty).
shared::json::OrderedJson to_json(Connection const&);
// The strict reading of one record; the error names what is wrong.
ErrorOr<Connection> connection_from_json(shared::json::Json const&);
// The whole file's text: one array of records and nothing but white space after it; no key repeated in an object.
ErrorOr<std::vector<Connection>> parse_connections(std::string_view text);

// <application data directory>/local-mcp.json, or "Cannot locate desktop configuration".
ErrorOr<std::filesystem::path> config_path(shell::AppHandle const&);
// The list in file order; a missing file is the empty list. Failures: "Cannot read MCP configuration",
// "Invalid MCP configuration" (nothing is repaired). The built-in connections' tool lists are regenerated from
// `providers` whatever the file stored.
ErrorOr<std::vector<Connection>> read_connections(shell::AppHandle const&, Providers const& providers);
// Replaces the file atomically, pretty-printed; "Cannot save MCP configuration" leaves the old file whole.
ErrorOr<void> persist(shell::AppHandle const&, std::vector<Connection> const&);
// The preset a connection really has: a stored one where it fits the provider, else one inferred from a
// loopback HTTP address and the connection's name.
std::optional<ConnectionPreset> effective_preset(Connection const&);
// Sets (or, with nothing, removes) the connection's disabled-tool selection, normalised; returns a copy of the
// changed record, or "MCP connection no longer exists". Does not write the file.
ErrorOr<Connection> apply_disabled_tools(std::vector<Connection>&, std::string_view id, std::optional<std::vector<std::string>> selection);
// A new, enabled Feishu connection with a fresh id, no capabilities and the document tools.
Connection feishu_connection(std::string name, Providers const&);
// The Feishu connection's tools: the document tools, then the workspace operations of its capabilities in the
// operation table's order.
void update_feishu_tools(Connection&, Providers const&);

// Entries trimmed; empty ones and repeats dropped; order kept.
std::vector<std::string> normalize_disabled_tools(std::vector<std::string> const&);

}
