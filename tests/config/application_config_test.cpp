#include "config/application_config.h"

#include "support/test_support.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace kestrin::config {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;

TEST(ApplicationConfig, main_window_starts_hidden_frameless_transparent_and_no_smaller_than_1200_by_800)
{
    auto config = application_config();
    ASSERT_EQ(config.windows.size(), 1u);
    auto const* window = config.window("main");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->create_at_startup);
    EXPECT_EQ(window->url, "index.html");
    EXPECT_EQ(window->title, "Lumivox Desktop");
    EXPECT_EQ(std::pair(window->width, window->height), std::pair(1200.0, 800.0));
    EXPECT_EQ(window->min_width, 1200.0);
    EXPECT_EQ(window->min_height, 800.0);
    EXPECT_FALSE(window->max_width || window->max_height || window->position);
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(window->decorations);
    EXPECT_TRUE(window->transparent);
    EXPECT_EQ(window->background_color, (Rgba { 0, 0, 0, 0 }));
    EXPECT_TRUE(window->resizable && window->maximizable && window->minimizable && window->closable);
    EXPECT_FALSE(window->fullscreen || window->maximized || window->always_on_top || window->skip_taskbar);
    EXPECT_TRUE(window->file_drop_enabled);
    EXPECT_FALSE(window->private_browsing);
    EXPECT_FALSE(window->zoom_hotkeys_enabled);
    EXPECT_EQ(config.window("settings"), nullptr);
}

TEST(ApplicationConfig, identity_security_and_addresses)
{
    auto config = application_config();
    EXPECT_EQ(config.product_name, "Kestrin Desktop CN");
    EXPECT_EQ(config.main_binary_name, "kestrin-desktop");
    EXPECT_EQ(config.version, "0.3.4");
    EXPECT_EQ(config.identifier, "com.kestrin.desktop.cn");
    EXPECT_FALSE(config.security.content_security_policy);
    EXPECT_FALSE(config.security.asset_protocol_enabled);
    EXPECT_TRUE(config.security.asset_protocol_scope.empty());
    EXPECT_FALSE(config.global_script_api);
    EXPECT_FALSE(config.tray_icon);
    EXPECT_EQ(config.development_address.url(), "http://127.0.0.1:54341/");
    EXPECT_EQ(config.frontend_dist, "../dist");
    EXPECT_THAT(config.bundle.icons, ElementsAre("icons/icon.icns", "icons/icon.ico", "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"));
    EXPECT_EQ(shared::json::dump_compact(shared::json::Json(config.plugins)), R"({"updater":{"endpoints":[],"pubkey":"","windows":{"installMode":"passive"}}})");
}

TEST(PackageDescription, carries_the_parsed_version_and_the_package_names)
{
    auto package = package_description();
    EXPECT_EQ(package.name, "Kestrin Desktop CN");
    EXPECT_EQ(package.version, (SemanticVersion { 0, 3, 4 }));
    EXPECT_EQ(package.version.to_string(), "0.3.4");
    EXPECT_EQ(package.description, "Lumivox Desktop");
    EXPECT_EQ(package.package_name, "kestrin-desktop");
}

TEST(SemanticVersion, parses_plain_versions_only)
{
    EXPECT_THAT(parse_semantic_version("0.3.4"), IsOkAndHolds(SemanticVersion { 0, 3, 4 }));
    EXPECT_THAT(parse_semantic_version("12.0.105"), IsOkAndHolds(SemanticVersion { 12, 0, 105 }));
    for (auto text : { "", "0.3", "0.3.4.5", "0.03.4", "0.3.4-beta", "0.3.4+build", "v0.3.4", "0..4", " 0.3.4", "0.3.x", "99999999999999999999.0.0" })
        EXPECT_THAT(parse_semantic_version(text), ErrorMessage(HasSubstr("invalid semantic version"))) << text;
}

TEST(BundlePropertyList, keys_in_order_with_one_text_for_both_bluetooth_keys)
{
    auto list = bundle_property_list();
    std::vector<std::string> keys;
    for (auto const& entry : list)
        keys.push_back(entry.key);
    EXPECT_THAT(keys, ElementsAre("CFBundleDisplayName", "LSHasLocalizedDisplayName", "SUBundleName", "NSBluetoothAlwaysUsageDescription",
                          "NSBluetoothPeripheralUsageDescription", "NSLocationWhenInUseUsageDescription", "NSMicrophoneUsageDescription",
                          "NSLocalNetworkUsageDescription", "SUFeedURL", "SUPublicEDKey", "SUEnableAutomaticChecks", "SUAutomaticallyUpdate",
                          "SUScheduledCheckInterval"));
    EXPECT_EQ(list[3].value, list[4].value);
    EXPECT_EQ(std::get<std::string>(list[3].value), "Lumivox Desktop uses Bluetooth to connect to Kestrin and send Wi-Fi setup credentials.");
    auto feed = std::get<std::string>(list[8].value);
    EXPECT_TRUE(feed.starts_with("https://")) << feed;
    EXPECT_TRUE(feed.ends_with("/Lumivox/desktop/cn/macos-dmg-ota/stable/appcast.xml")) << feed;
    EXPECT_EQ(std::get<std::string>(list[9].value).size(), 44u);
    EXPECT_EQ(list[12].value, (decltype(list[12].value) { std::int64_t { 86400 } }));
}

TEST(DefaultWindowIcon, is_the_decoded_32_pixel_bundle_icon)
{
    GError* error = nullptr;
    auto* pixbuf = gdk_pixbuf_new_from_file(KESTRIN_CONFIG_DIR "/icons/32x32.png", &error);
    ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    std::string decoded;
    auto const* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int row = 0; row < 32; ++row)
        decoded.append(reinterpret_cast<char const*>(pixels) + row * gdk_pixbuf_get_rowstride(pixbuf), 32 * 4);
    g_object_unref(pixbuf);

    auto icon = default_window_icon();
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(icon.data()), icon.size()), decoded);
}

TEST(DesktopEntry, names_the_program_by_its_configuration)
{
    auto entry = kestrin::testing::read_file(KESTRIN_DESKTOP_ENTRY);
    auto config = application_config();
    auto display_name = std::get<std::string>(bundle_property_list().front().value);
    EXPECT_THAT(entry, HasSubstr(fmt::format("\nName={}\n", display_name)));
    EXPECT_THAT(entry, HasSubstr(fmt::format("\nExec={}\n", config.main_binary_name)));
    EXPECT_THAT(entry, HasSubstr(fmt::format("\nIcon={}\n", config.identifier)));
    EXPECT_TRUE(std::string_view(KESTRIN_DESKTOP_ENTRY).ends_with(config.identifier + ".desktop"));
}

}
}
