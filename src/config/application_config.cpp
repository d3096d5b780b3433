#include "config/application_config.h"

#include "config/build_settings.h"

#include <charconv>
#include <fmt/format.h>

extern "C" std::uint8_t const kestrin_default_window_icon[];

namespace kestrin::config {

namespace {

// The user-facing name on this platform's menus and dialogs.
constexpr std::string_view kDisplayName = "Lumivox Desktop";

WindowSettings main_window()
{
    WindowSettings window;
    window.label = std::string(kMainWindowLabel);
    window.create_at_startup = true;
    window.url = "index.html";
    window.title = "Lumivox Desktop";
    window.width = 1200;
    window.height = 800;
    // The window may grow without limit but never shrink below its first size.
    window.min_width = 1200;
    window.min_height = 800;
    window.center = false;
    // Hidden until the page reports that it is ready.
    window.visible = false;
    window.decorations = false;
    window.transparent = true;
    window.background_color = Rgba { 0, 0, 0, 0 };
    window.shadow = true;
    window.focus_on_create = true;
    window.first_click_reaches_page = false;
    window.file_drop_enabled = true;
    window.private_browsing = false;
    window.zoom_hotkeys_enabled = false;
    window.link_previews = true;
    return window;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text)
{
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}

std::string SemanticVersion::to_string() const
{
    return fmt::format("{}.{}.{}", major, minor, patch);
}

ErrorOr<SemanticVersion> parse_semantic_version(std::string_view text)
{
    auto invalid = Error::from_message(fmt::format("invalid semantic version \"{}\"", text));
    auto first_dot = text.find('.');
    auto second_dot = first_dot == std::string_view::npos ? first_dot : text.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos)
        return invalid;
    auto major = parse_decimal(text.substr(0, first_dot));
    auto minor = parse_decimal(text.substr(first_dot + 1, second_dot - first_dot - 1));
    auto patch = parse_decimal(text.substr(second_dot + 1));
    if (!major || !minor || !patch)
        return invalid;
    return SemanticVersion { *major, *minor, *patch };
}

std::string DevelopmentAddress::url() const
{
    return fmt::format("{}://{}:{}{}", scheme, host, port, path);
}

WindowSettings const* ApplicationConfig::window(std::string_view label) const
{
    auto found = std::ranges::find(windows, label, &WindowSettings::label);
    return found == windows.end() ? nullptr : &*found;
}

ApplicationConfig application_config()
{
    ApplicationConfig config;
    config.product_name = std::string(kProductName);
    config.main_binary_name = std::string(kMainBinaryName);
    config.version = std::string(kVersion);
    config.identifier = std::string(kIdentifier);
    config.windows.push_back(main_window());
    config.tray_icon = false;
    config.macos_private_api = true;
    config.global_script_api = false;
    config.toolkit_application_id = false;
    config.frontend_dist = "../dist";
    config.development_address = DevelopmentAddress { "http", "127.0.0.1", 54341, "/" };
    config.bundle.icons = { "icons/icon.icns", "icons/icon.ico", "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png" };
    config.bundle.minimum_macos_version = "10.13";
    // Settings of an update-installer plugin that this build does not contain; carried, read by nobody.
    config.plugins["updater"] = shared::json::Json {
        { "endpoints", shared::json::Json::array() },
        { "pubkey", "" },
        { "windows", { { "installMode", "passive" } } },
    };
    return config;
}

PackageDescription package_description()
{
    static constexpr std::string_view kAuthors = "";
    return PackageDescription {
        std::string(kProductName),
        MUST(parse_semantic_version(kVersion)),
        std::string(kAuthors),
        std::string(kDisplayName),
        std::string(kMainBinaryName),
    };
}

std::vector<PropertyListEntry> bundle_property_list()
{
    constexpr std::string_view kBluetoothUsage = "Lumivox Desktop uses Bluetooth to connect to Kestrin and send Wi-Fi setup credentials.";
    return {
        { "CFBundleDisplayName", std::string(kDisplayName) },
        { "LSHasLocalizedDisplayName", true },
        { "SUBundleName", std::string(kDisplayName) },
        { "NSBluetoothAlwaysUsageDescription", std::string(kBluetoothUsage) },
        { "NSBluetoothPeripheralUsageDescription", std::string(kBluetoothUsage) },
        { "NSLocationWhenInUseUsageDescription", std::string("Lumivox Desktop uses nearby Wi-Fi network names to help choose the network sent to Kestrin during setup.") },
        { "NSMicrophoneUsageDescription", std::string("Lumivox Desktop uses the selected computer microphone when desktop voice input is enabled.") },
        { "NSLocalNetworkUsageDescription", std::string("Lumivox Desktop uses the local network to discover and connect to Kestrin hardware.") },
        { "SUFeedURL", fmt::format("https://{}/Lumivox/desktop/cn/macos-dmg-ota/stable/appcast.xml", kUpdateDownloadHost) },
        { "SUPublicEDKey", std::string(kUpdatePublicKey) },
        { "SUEnableAutomaticChecks", true },
        { "SUAutomaticallyUpdate", false },
        { "SUScheduledCheckInterval", std::int64_t { 86400 } },
    };
}

std::span<std::uint8_t const, kWindowIconSide * kWindowIconSide * 4> default_window_icon()
{
    return std::span<std::uint8_t const, kWindowIconSide * kWindowIconSide * 4>(kestrin_default_window_icon, kWindowIconSide * kWindowIconSide * 4);
}

}
