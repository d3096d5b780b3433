#pragma once
// Which built-in commands of the shell the page may call. A built-in command is named by its key
// "plugin:<plugin>|<command>"; the program's own commands carry no such prefix and are never checked here.
//
// The plugins declare their permissions in manifests; window "main" is granted some of them, and resolving
// those grants gives the allow list that every call is checked against. All of it is fixed data.

#include "shared/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::config {

// One permission: "allow-<command>" or "deny-<command>" with the command's underscores as hyphens.
struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // Identifiers of the same manifest; the "core" manifest's default set names qualified identifiers instead.
    std::vector<std::string> permissions;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
};

// Keyed by manifest key: "core", "core:app" ... "core:window", "dialog", "global-shortcut", "updater".
using PermissionManifests = std::map<std::string, PermissionManifest>;

PermissionManifests const& permission_manifests();

// Qualified identifiers ("<manifest key>:<identifier>") granted to window "main".
std::vector<std::string> const& main_window_grants();

struct AccessEntry {
    // Nothing: the application's own origin. Otherwise a glob over the page's URL.
    std::optional<std::string> remote_url_pattern;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<std::uint64_t> scope;

    bool operator==(AccessEntry const&) const = default;
};

using AccessList = std::map<std::string, std::vector<AccessEntry>, std::less<>>;

// Command scopes and global scopes are always empty in this program and therefore not carried.
struct ResolvedPermissions {
    AccessList allowed;
    AccessList denied;
    // When on, the program's own commands would need an entry too.
    bool check_own_commands = false;
};

// Expands the grants of one window (sets recursively) into allow and deny lists of local entries for that
// window. Fails on a grant that names no permission or set of the manifests.
ErrorOr<ResolvedPermissions> resolve_permissions(PermissionManifests const&, std::string_view window_label, std::vector<std::string> const& grants);

// The resolved set of window "main", built once on first use and never changed.
ResolvedPermissions const& main_window_permissions();

// Where the calling page was loaded from.
struct Origin {
    static Origin local() { return Origin {}; }
    static Origin remote(std::string url) { return Origin { std::move(url) }; }

    bool is_local() const { return !remote_url; }

    std::optional<std::string> remote_url;
};

enum class CommandRoute {
    // An own command: straight to the command dispatcher, no entry consulted.
    Dispatcher,
    // A built-in command that may run; `entries` are the allow-list entries that matched.
    Plugin,
};

struct CommandAccess {
    CommandRoute route;
    std::vector<AccessEntry> entries;
};

// Whether the page may call `key`. A refused call fails with "Command <key> not allowed by ACL".
ErrorOr<CommandAccess> check_command(ResolvedPermissions const&, std::string_view key, Origin const&, std::string_view window_label, std::string_view webview_label);

}
