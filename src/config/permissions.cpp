#include "config/permissions.h"

#include "config/application_config.h"

#include <algorithm>
#include <fmt/format.h>
#include <fnmatch.h>
#include <initializer_list>

namespace kestrin::config {

namespace {

using Names = std::initializer_list<std::string_view>;

// A plugin's commands, and which of them its default set allows.
struct PluginCommands {
    std::string_view manifest_key;
    Names default_commands;
    Names other_commands;
};

PluginCommands const kPlugins[] = {
    { "core:app",
        { "bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version" },
        { "app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store", "set_app_theme", "set_dock_visibility" } },
    { "core:event", { "emit", "emit_to", "listen", "unlisten" }, {} },
    { "core:image", { "from_bytes", "from_path", "new", "rgba", "size" }, {} },
    { "core:menu",
        { "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend", "remove",
            "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
            "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text" },
        {} },
    { "core:path", { "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory" }, {} },
    { "core:resources", { "close" }, {} },
    { "core:tray",
        { "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
            "set_temp_dir_path", "set_title", "set_tooltip", "set_visible" },
        {} },
    { "core:webview",
        { "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size" },
        { "clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent", "set_webview_auto_resize",
            "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom",
            "webview_close", "webview_hide", "webview_show" } },
    { "core:window",
        { "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
            "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
            "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
            "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme", "title" },
        { "center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention", "set_always_on_bottom",
            "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
            "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
            "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
            "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
            "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
            "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
            "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "toggle_maximize",
            "unmaximize", "unminimize" } },
    { "dialog", { "message", "save", "open" }, {} },
    { "global-shortcut", {}, { "is_registered", "register", "register_all", "unregister", "unregister_all" } },
    // An update-installer plugin that this build does not contain; nothing grants it anything.
    { "updater", { "check", "download", "install", "download_and_install" }, {} },
};

// The dialog plugin's question boxes are all served by its `message` command.
constexpr std::string_view kDialogMessageAliases[] = { "ask", "confirm" };

std::string permission_suffix(std::string_view command)
{
    std::string suffix(command);
    std::ranges::replace(suffix, '_', '-');
    return suffix;
}

void add_command_permissions(PermissionManifest& manifest, std::string_view suffix, std::string_view command)
{
    auto allow = fmt::format("allow-{}", suffix);
    auto deny = fmt::format("deny-{}", suffix);
    manifest.permissions[allow] = Permission { allow, { std::string(command) }, {} };
    manifest.permissions[deny] = Permission { deny, {}, { std::string(command) } };
}

PermissionManifests build_manifests()
{
    PermissionManifests manifests;
    auto& core = manifests["core"];
    core.default_set = PermissionSet { "default", "", {} };
    for (auto family : { "path", "event", "window", "webview", "app", "image", "resources", "menu", "tray" })
        core.default_set->permissions.push_back(fmt::format("core:{}:default", family));

    for (auto const& plugin : kPlugins) {
        auto& manifest = manifests[std::string(plugin.manifest_key)];
        manifest.default_set = PermissionSet { "default", "", {} };
        for (auto command : plugin.default_commands) {
            add_command_permissions(manifest, permission_suffix(command), command);
            manifest.default_set->permissions.push_back(fmt::format("allow-{}", permission_suffix(command)));
        }
        for (auto command : plugin.other_commands)
            add_command_permissions(manifest, permission_suffix(command), command);
    }
    for (auto alias : kDialogMessageAliases)
        add_command_permissions(manifests["dialog"], alias, "message");
    return manifests;
}

std::string_view plugin_name(std::string_view manifest_key)
{
    if (manifest_key.starts_with("core:"))
        manifest_key.remove_prefix(5);
    return manifest_key;
}

class Resolver {
public:
    Resolver(PermissionManifests const& manifests, AccessEntry entry)
        : m_manifests(manifests)
        , m_entry(std::move(entry))
    {
    }

    ErrorOr<void> grant(std::string_view qualified)
    {
        auto colon = qualified.rfind(':');
        if (colon == std::string_view::npos)
            return Error::from_message(fmt::format("permission {} names no manifest", qualified));
        return grant(qualified.substr(0, colon), qualified.substr(colon + 1));
    }

    ResolvedPermissions take() { return std::move(m_resolved); }

private:
    ErrorOr<void> grant(std::string_view manifest_key, std::string_view identifier)
    {
        auto manifest = m_manifests.find(std::string(manifest_key));
        if (manifest == m_manifests.end())
            return Error::from_message(fmt::format("unknown permission manifest {}", manifest_key));
        if (identifier == "default" && manifest->second.default_set) {
            for (auto const& member : manifest->second.default_set->permissions) {
                // Only the "core" set reaches into other manifests, by qualified identifier.
                if (manifest_key == "core")
                    TRY(grant(member));
                else
                    TRY(grant(manifest_key, member));
            }
            return {};
        }
        auto permission = manifest->second.permissions.find(std::string(identifier));
        if (permission == manifest->second.permissions.end())
            return Error::from_message(fmt::format("unknown permission {}:{}", manifest_key, identifier));
        for (auto const& command : permission->second.allowed_commands)
            add(m_resolved.allowed, manifest_key, command);
        for (auto const& command : permission->second.denied_commands)
            add(m_resolved.denied, manifest_key, command);
        return {};
    }

    void add(AccessList& list, std::string_view manifest_key, std::string_view command)
    {
        auto& entries = list[fmt::format("plugin:{}|{}", plugin_name(manifest_key), command)];
        if (std::ranges::find(entries, m_entry) == entries.end())
            entries.push_back(m_entry);
    }

    PermissionManifests const& m_manifests;
    AccessEntry m_entry;
    ResolvedPermissions m_resolved;
};

bool matches_any(std::vector<std::string> const& patterns, std::string_view label)
{
    std::string const text(label);
    return std::ranges::any_of(patterns, [&](auto const& pattern) { return fnmatch(pattern.c_str(), text.c_str(), 0) == 0; });
}

bool matches_origin(AccessEntry const& entry, Origin const& origin)
{
    if (!entry.remote_url_pattern)
        return origin.is_local();
    if (origin.is_local())
        return false;
    return fnmatch(entry.remote_url_pattern->c_str(), origin.remote_url->c_str(), 0) == 0;
}

}

PermissionManifests const& permission_manifests()
{
    static PermissionManifests const manifests = build_manifests();
    return manifests;
}

std::vector<std::string> const& main_window_grants()
{
    static std::vector<std::string> const grants {
        "core:default",
        "core:window:allow-close",
        "core:window:allow-maximize",
        "core:window:allow-minimize",
        "core:window:allow-set-min-size",
        "core:window:allow-set-size",
        "core:window:allow-start-dragging",
        "core:window:allow-toggle-maximize",
        "core:webview:allow-set-webview-zoom",
        "dialog:default",
    };
    return grants;
}

ErrorOr<ResolvedPermissions> resolve_permissions(PermissionManifests const& manifests, std::string_view window_label, std::vector<std::string> const& grants)
{
    Resolver resolver(manifests, AccessEntry { std::nullopt, { std::string(window_label) }, {}, std::nullopt });
    for (auto const& grant : grants)
        TRY(resolver.grant(grant));
    return resolver.take();
}

ResolvedPermissions const& main_window_permissions()
{
    static ResolvedPermissions const resolved = MUST(resolve_permissions(permission_manifests(), kMainWindowLabel, main_window_grants()));
    return resolved;
}

ErrorOr<CommandAccess> check_command(ResolvedPermissions const& permissions, std::string_view key, Origin const& origin, std::string_view window_label, std::string_view webview_label)
{
    if (!key.starts_with("plugin:") && !permissions.check_own_commands)
        return CommandAccess { CommandRoute::Dispatcher, {} };
    auto refused = Error::from_message(fmt::format("Command {} not allowed by ACL", key));
    if (permissions.denied.contains(key))
        return refused;
    auto allowed = permissions.allowed.find(key);
    if (allowed == permissions.allowed.end())
        return refused;
    CommandAccess access { CommandRoute::Plugin, {} };
    for (auto const& entry : allowed->second) {
        if (!matches_origin(entry, origin))
            continue;
        if (matches_any(entry.webview_patterns, webview_label) || matches_any(entry.window_patterns, window_label))
            access.entries.push_back(entry);
    }
    if (access.entries.empty())
        return refused;
    return access;
}

}
