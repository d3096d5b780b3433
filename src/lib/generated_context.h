#pragma once
// The compiled-in application context that the web-view shell obeys: configuration, the embedded web
// interface, the default window icon, the package description, the inter-process pattern and the permission
// data of the main window.

#include "config/application_config.h"
#include "config/permissions.h"
#include "web_assets/web_asset_table.h"

#include <cstdint>
#include <span>

namespace kestrin::lib {

struct ApplicationContext {
    config::ApplicationConfig config;
    web_assets::WebAssetTable assets;
    std::span<std::uint8_t const, config::kWindowIconSide * config::kWindowIconSide * 4> default_window_icon;
    config::PackageDescription package;
    config::IpcPattern pattern { config::IpcPattern::Direct };
    config::PermissionManifests permission_manifests;
    config::ResolvedPermissions main_window_permissions;
};

// Builds the context from the program's constants and `assets`. Looks at nothing outside the program.
ApplicationContext generated_context(web_assets::WebAssetTable assets);

}
