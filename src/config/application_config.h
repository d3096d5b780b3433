#pragma once
// The application's configuration, compiled in: identity, the one window "main", security settings, bundle
// settings and plugin settings. Nothing here is read from a file at run time. The web-view shell realises the
// window and security settings; the settings that only another operating system knows stay data.

#include "shared/error.h"
#include "shared/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrin::config {

inline constexpr std::string_view kProductName = "Kestrin Desktop CN";
inline constexpr std::string_view kMainBinaryName = "kestrin-desktop";
inline constexpr std::string_view kVersion = "0.3.4";
// Reverse-domain identifier; it also names the per-user data and log directories.
inline constexpr std::string_view kIdentifier = "com.kestrin.desktop.cn";
inline constexpr std::string_view kMainWindowLabel = "main";

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    std::string to_string() const;
    bool operator==(SemanticVersion const&) const = default;
};

// "major.minor.patch" in decimal without leading zeros; anything else (pre-release and build parts included,
// which this program's version never has) is an error.
ErrorOr<SemanticVersion> parse_semantic_version(std::string_view);

struct Rgba {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;

    bool operator==(Rgba const&) const = default;
};

enum class Theme {
    Light,
    Dark,
};

// Sizes are logical pixels of the content area. An empty optional means "not set": the platform's default.
struct WindowSettings {
    std::string label;
    bool create_at_startup = true;
    std::string url;
    std::string title;
    double width = 0;
    double height = 0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<std::pair<double, double>> position;
    bool center = false;
    std::optional<bool> prevent_overflow;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    Rgba background_color;
    bool shadow = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus_on_create = true;
    bool focusable = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    // Whether the first click on an inactive window also reaches the page (macOS); off: it only activates.
    bool first_click_reaches_page = false;
    // Files dropped on the window are taken by the shell, never opened by the web view.
    bool file_drop_enabled = true;
    // Off: website data, local storage included, persists between runs.
    bool private_browsing = false;
    bool zoom_hotkeys_enabled = false;
    bool link_previews = true;
    bool scripts_disabled = false;
    std::optional<bool> developer_tools;
    std::optional<Theme> theme;
    std::optional<bool> background_throttling;
};

enum class IpcPattern {
    // The page talks to the shell itself, with no isolating frame in between.
    Direct,
};

struct SecuritySettings {
    // None: no policy header or tag is added to served pages, so script hashes have no effect.
    std::optional<std::string> content_security_policy;
    std::optional<std::string> development_content_security_policy;
    bool freeze_prototype = false;
    // The shell's right to rewrite a policy in served pages (moot without a policy).
    bool policy_rewriting_withdrawn = false;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    IpcPattern pattern = IpcPattern::Direct;
    std::vector<std::string> capabilities;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The front end's development server; a release build keeps the value and never uses it.
struct DevelopmentAddress {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path;

    std::string url() const;
};

struct BundleSettings {
    // Relative to the configuration's directory, in this order.
    std::vector<std::string> icons;
    std::string minimum_macos_version;
};

struct ApplicationConfig {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    bool tray_icon = false;
    // The macOS web view's private switch that stops it painting its own background (for the transparent window).
    bool macos_private_api = false;
    // A global script object of the shell in the page.
    bool global_script_api = false;
    // An application identifier registered with the Linux desktop toolkit.
    bool toolkit_application_id = false;
    std::string frontend_dist;
    DevelopmentAddress development_address;
    BundleSettings bundle;
    std::map<std::string, shared::json::Json> plugins;

    // The window with this label, or nothing.
    WindowSettings const* window(std::string_view label) const;
};

struct PackageDescription {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// One key of the bundle property list: a string, a boolean or an integer.
struct PropertyListEntry {
    std::string key;
    std::variant<std::string, bool, std::int64_t> value;
};

ApplicationConfig application_config();
// The name is the product name as built; start-up replaces it before the application is built.
PackageDescription package_description();
// The bundle property list in key order: usage texts and the update framework's settings. Data only on Linux.
std::vector<PropertyListEntry> bundle_property_list();

inline constexpr std::size_t kWindowIconSide = 32;
// 32 × 32 pixels of red, green, blue, alpha, row by row: the decoded 32 × 32 picture of the bundle's icons.
std::span<std::uint8_t const, kWindowIconSide * kWindowIconSide * 4> default_window_icon();

}
