#pragma once
// What the page learns at start-up about this installation: the directories of the program and its
// companions, the runtime daemon's two page-facing addresses, and whether to force onboarding. Computed anew
// from the environment and the executable's location on every call; nothing fails.

#include "shared/env.h"
#include "shared/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::lib {

// The directory of the desktop shell's project in a development checkout, which holds its "resources".
inline constexpr std::string_view kShellProjectDirectory = "kestrin-desktop";

inline constexpr std::uint16_t kDefaultWebSocketPort = 8765;
inline constexpr std::uint16_t kDefaultHttpPort = 8766;

// Paths are their display text (invalid UTF-8 becomes U+FFFD), neither made absolute nor checked.
struct IntegrationPaths {
    std::string app_root;
    std::string installer_root;
    std::string assistant_root;
    std::string server_root;
    std::string ws_url;
    std::string http_base_url;

    bool operator==(IntegrationPaths const&) const = default;
};

// {"appRoot", "installerRoot", "assistantRoot", "serverRoot", "wsUrl", "httpBaseUrl"} in this order.
void to_json(shared::json::OrderedJson&, IntegrationPaths const&);

struct StartupRuntimeOptions {
    bool force_onboarding { false };

    bool operator==(StartupRuntimeOptions const&) const = default;
};

// {"forceOnboarding"}.
void to_json(shared::json::OrderedJson&, StartupRuntimeOptions const&);

// The WebSocket port comes from the first of KESTRIN_DAEMON_EXTERNAL_PORT and WS_PORT that holds a valid
// port; the HTTP port from KESTRIN_APPLICATION_HTTP_PORT when set, else HTTP_MANAGEMENT_PORT, and an invalid
// value of the one taken gives the default (it does not fall through).
IntegrationPaths integration_paths(shared::env::Environment const& = shared::env::process_environment());

// forceOnboarding: the switch KESTRIN_FORCE_ONBOARDING.
StartupRuntimeOptions startup_runtime_options(shared::env::Environment const& = shared::env::process_environment());

}
