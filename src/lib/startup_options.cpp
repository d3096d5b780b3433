#include "lib/startup_options.h"

#include "shared/paths.h"
#include "shared/platform.h"
#include "shared/text.h"

#include <filesystem>
#include <fmt/format.h>

namespace kestrin::lib {

void to_json(shared::json::OrderedJson& json, IntegrationPaths const& paths)
{
    json = shared::json::OrderedJson {
        { "appRoot", paths.app_root },
        { "installerRoot", paths.installer_root },
        { "assistantRoot", paths.assistant_root },
        { "serverRoot", paths.server_root },
        { "wsUrl", paths.ws_url },
        { "httpBaseUrl", paths.http_base_url },
    };
}

void to_json(shared::json::OrderedJson& json, StartupRuntimeOptions const& options)
{
    json = shared::json::OrderedJson { { "forceOnboarding", options.force_onboarding } };
}

static std::string display(std::filesystem::path const& path) { return shared::text::decode_lossy_utf8(path.native()); }

static std::uint16_t http_port(shared::env::Environment const& environment)
{
    auto value = environment.get("KESTRIN_APPLICATION_HTTP_PORT");
    if (!value)
        value = environment.get("HTTP_MANAGEMENT_PORT");
    if (!value)
        return kDefaultHttpPort;
    return shared::env::parse_port(*value).value_or(kDefaultHttpPort);
}

IntegrationPaths integration_paths(shared::env::Environment const& environment)
{
    shared::paths::Context const context { environment, std::nullopt };
    auto server_root = environment.get("KESTRIN_RUNTIME_RESOURCE_ROOT");
    if (!server_root) {
        auto development = shared::paths::app_root() / kShellProjectDirectory / "resources" / "server" / shared::platform::kRuntimeDirectory;
        server_root = development.native();
    }
    auto ws_port = shared::env::port_from(environment, { "KESTRIN_DAEMON_EXTERNAL_PORT", "WS_PORT" }, kDefaultWebSocketPort);
    return IntegrationPaths {
        display(shared::paths::app_root()),
        display(shared::paths::env_path_or_app_root("KESTRIN_DESKTOP_INSTALLER_ROOT", context)),
        display(shared::paths::env_path_or_app_root("KESTRIN_DESKTOP_ASSISTANT_ROOT", context)),
        display(*server_root),
        fmt::format("ws://127.0.0.1:{}", ws_port),
        fmt::format("http://127.0.0.1:{}", http_port(environment)),
    };
}

StartupRuntimeOptions startup_runtime_options(shared::env::Environment const& environment)
{
    return { shared::env::switch_enabled(environment, "KESTRIN_FORCE_ONBOARDING") };
}

}
