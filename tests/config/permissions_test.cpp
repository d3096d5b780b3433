#include "config/permissions.h"

#include "support/test_support.h"

#include <fmt/format.h>
#include <set>

namespace kestrin::config {
namespace {

using kestrin::testing::ErrorMessage;
using ::testing::ElementsAreArray;

// The commands window "main" may call, as the product defines them.
std::vector<std::string> const kAllowedKeys = [] {
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> const by_plugin {
        { "app", { "bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version" } },
        { "dialog", { "message", "open", "save" } },
        { "event", { "emit", "emit_to", "listen", "unlisten" } },
        { "image", { "from_bytes", "from_path", "new", "rgba", "size" } },
        { "menu",
            { "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend", "remove", "remove_at",
                "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                "set_checked", "set_enabled", "set_icon", "set_text", "text" } },
        { "path", { "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory" } },
        { "resources", { "close" } },
        { "tray",
            { "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                "set_title", "set_tooltip", "set_visible" } },
        { "webview", { "get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position", "webview_size" } },
        { "window",
            { "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
                "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme", "title", "close", "maximize", "minimize",
                "set_min_size", "set_size", "start_dragging", "toggle_maximize" } },
    };
    std::vector<std::string> keys;
    for (auto const& [plugin, commands] : by_plugin) {
        for (auto command : commands)
            keys.push_back(fmt::format("plugin:{}|{}", plugin, command));
    }
    std::ranges::sort(keys);
    return keys;
}();

TEST(MainWindowPermissions, resolve_to_exactly_the_99_keys_with_local_entries_for_main)
{
    auto const& permissions = main_window_permissions();
    std::vector<std::string> keys;
    for (auto const& [key, entries] : permissions.allowed) {
        keys.push_back(key);
        EXPECT_EQ(entries, (std::vector<AccessEntry> { AccessEntry { std::nullopt, { "main" }, {}, std::nullopt } })) << key;
    }
    ASSERT_EQ(kAllowedKeys.size(), 99u);
    EXPECT_THAT(keys, ElementsAreArray(kAllowedKeys));
    EXPECT_TRUE(permissions.denied.empty());
    EXPECT_FALSE(permissions.check_own_commands);
}

TEST(PermissionManifests, declare_each_command_with_one_allow_and_one_deny_permission)
{
    std::map<std::string, std::size_t> const declared_commands {
        { "core", 0 }, { "core:app", 14 }, { "core:event", 4 }, { "core:image", 5 }, { "core:menu", 22 }, { "core:path", 8 },
        { "core:resources", 1 }, { "core:tray", 11 }, { "core:webview", 18 }, { "core:window", 76 }, { "dialog", 3 },
        { "global-shortcut", 5 }, { "updater", 4 },
    };
    auto const& manifests = permission_manifests();
    ASSERT_EQ(manifests.size(), declared_commands.size());
    for (auto const& [key, manifest] : manifests) {
        std::set<std::string> allowed;
        for (auto const& [identifier, permission] : manifest.permissions) {
            EXPECT_EQ(permission.identifier, identifier);
            EXPECT_EQ(permission.allowed_commands.size() + permission.denied_commands.size(), 1u) << identifier;
            allowed.insert(permission.allowed_commands.begin(), permission.allowed_commands.end());
        }
        EXPECT_EQ(allowed.size(), declared_commands.at(key)) << key;
    }
    auto const& dialog = manifests.at("dialog");
    EXPECT_EQ(dialog.permissions.size(), 10u);
    EXPECT_EQ(dialog.permissions.at("allow-ask").allowed_commands, std::vector<std::string> { "message" });
    EXPECT_EQ(dialog.permissions.at("deny-confirm").denied_commands, std::vector<std::string> { "message" });
    EXPECT_EQ(dialog.default_set->permissions, (std::vector<std::string> { "allow-message", "allow-save", "allow-open" }));
    EXPECT_TRUE(manifests.at("global-shortcut").default_set->permissions.empty());
    EXPECT_EQ(manifests.at("core:window").permissions.at("allow-set-min-size").allowed_commands, std::vector<std::string> { "set_min_size" });
}

TEST(ResolvePermissions, refuses_a_grant_of_an_unknown_permission)
{
    EXPECT_THAT(resolve_permissions(permission_manifests(), "main", { "core:window:allow-teleport" }),
        ErrorMessage("unknown permission core:window:allow-teleport"));
    EXPECT_THAT(resolve_permissions(permission_manifests(), "main", { "clipboard:default" }), ErrorMessage("unknown permission manifest clipboard"));
}

enum class Outcome {
    Dispatcher,
    Plugin,
    Refused,
};

struct CheckCase {
    std::string_view key;
    Origin origin;
    std::string_view window;
    std::string_view webview;
    Outcome outcome;
};

class CheckCommand : public ::testing::TestWithParam<CheckCase> { };

TEST_P(CheckCommand, routes_allows_or_refuses)
{
    auto const& [key, origin, window, webview, outcome] = GetParam();
    auto access = check_command(main_window_permissions(), key, origin, window, webview);
    switch (outcome) {
    case Outcome::Dispatcher:
        ASSERT_TRUE(access) << key;
        EXPECT_EQ(access->route, CommandRoute::Dispatcher);
        EXPECT_TRUE(access->entries.empty());
        break;
    case Outcome::Plugin:
        ASSERT_TRUE(access) << key << ": " << access.error().message;
        EXPECT_EQ(access->route, CommandRoute::Plugin);
        EXPECT_EQ(access->entries.size(), 1u);
        break;
    case Outcome::Refused:
        EXPECT_THAT(access, ErrorMessage(fmt::format("Command {} not allowed by ACL", key)));
        break;
    }
}

Origin const kLocal = Origin::local();
Origin const kRemote = Origin::remote("https://example.com/index.html");

INSTANTIATE_TEST_SUITE_P(MainWindow, CheckCommand,
    ::testing::Values(
        CheckCase { "plugin:window|start_dragging", kLocal, "main", "main", Outcome::Plugin },
        CheckCase { "plugin:window|set_title", kLocal, "main", "main", Outcome::Refused },
        CheckCase { "plugin:window|show", kLocal, "main", "main", Outcome::Refused },
        CheckCase { "plugin:window|set_focus", kLocal, "main", "main", Outcome::Refused },
        CheckCase { "plugin:dialog|message", kLocal, "main", "main", Outcome::Plugin },
        CheckCase { "plugin:dialog|open", kLocal, "main", "main", Outcome::Plugin },
        CheckCase { "plugin:dialog|save", kLocal, "main", "main", Outcome::Plugin },
        CheckCase { "plugin:dialog|ask", kLocal, "main", "main", Outcome::Refused },
        CheckCase { "plugin:dialog|confirm", kLocal, "main", "main", Outcome::Refused },
        CheckCase { "plugin:global-shortcut|register", kLocal, "main", "main", Outcome::Refused },
        CheckCase { "plugin:updater|check", kLocal, "main", "main", Outcome::Refused },
        CheckCase { "plugin:updater|download_and_install", kLocal, "main", "main", Outcome::Refused },
        CheckCase { "plugin:event|emit", kLocal, "main", "main", Outcome::Plugin },
        // The window label decides; the web view label only counts where an entry names web views.
        CheckCase { "plugin:event|emit", kLocal, "main", "preview", Outcome::Plugin },
        CheckCase { "plugin:event|emit", kLocal, "settings", "main", Outcome::Refused },
        CheckCase { "plugin:window|start_dragging", kLocal, "Main", "Main", Outcome::Refused },
        CheckCase { "plugin:window|start_dragging", kRemote, "main", "main", Outcome::Refused },
        CheckCase { "plugin:window|start_dragging ", kLocal, "main", "main", Outcome::Refused },
        CheckCase { "plugin:window|", kLocal, "main", "main", Outcome::Refused },
        CheckCase { "check_environment", kLocal, "main", "main", Outcome::Dispatcher },
        CheckCase { "check_environment", kRemote, "settings", "preview", Outcome::Dispatcher },
        CheckCase { "Plugin:window|set_title", kLocal, "main", "main", Outcome::Dispatcher }));

TEST(CheckCommandWithOtherEntries, remote_entries_match_their_url_pattern_and_the_deny_list_wins)
{
    ResolvedPermissions permissions;
    permissions.allowed["plugin:event|emit"] = { AccessEntry { "https://kestrin.example/*", { "main" }, {}, std::nullopt } };
    permissions.allowed["plugin:window|close"] = { AccessEntry { std::nullopt, { "main" }, {}, std::nullopt } };
    permissions.allowed["plugin:window|title"] = { AccessEntry { std::nullopt, { "child-*" }, { "panel" }, std::nullopt } };
    permissions.denied["plugin:window|close"] = { AccessEntry { std::nullopt, { "other" }, {}, std::nullopt } };

    EXPECT_TRUE(check_command(permissions, "plugin:event|emit", Origin::remote("https://kestrin.example/page"), "main", "main"));
    EXPECT_FALSE(check_command(permissions, "plugin:event|emit", Origin::remote("https://elsewhere.example/page"), "main", "main"));
    EXPECT_FALSE(check_command(permissions, "plugin:event|emit", Origin::local(), "main", "main"));
    EXPECT_THAT(check_command(permissions, "plugin:window|close", Origin::local(), "main", "main"), ErrorMessage("Command plugin:window|close not allowed by ACL"));
    EXPECT_TRUE(check_command(permissions, "plugin:window|title", Origin::local(), "child-2", "x"));
    EXPECT_TRUE(check_command(permissions, "plugin:window|title", Origin::local(), "main", "panel"));
    EXPECT_FALSE(check_command(permissions, "plugin:window|title", Origin::local(), "main", "x"));

    permissions.check_own_commands = true;
    EXPECT_THAT(check_command(permissions, "check_environment", Origin::local(), "main", "main"), ErrorMessage("Command check_environment not allowed by ACL"));
}

}
}
