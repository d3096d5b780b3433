#pragma once
// What the NetEase provider works with: the desktop application's layer, the music service's web address, the
// user's home directory, the monotonic clock with its sleep, and the time limits. The program uses
// `Context::make_default()`; tests replace parts of it.

#include "platform/music/music_app.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrin::modules::local_mcp::netease {

struct Timing {
    // Each web request, body included.
    std::chrono::milliseconds request_timeout { 8000 };
    // Handing a play address to the application.
    std::chrono::milliseconds open_limit { 5000 };
    // Every accessibility call on the application.
    std::chrono::milliseconds messaging_timeout { 750 };
    // How long a pause waits for the menu to show "Play", and how often it looks.
    std::chrono::milliseconds pause_confirmation { 2000 };
    std::chrono::milliseconds pause_poll { 60 };
};

struct Context {
    std::shared_ptr<platform::music::MusicDesktopApp> app;
    // The web API's base, "scheme://host[:port]" without a path; the site root "<base>/" is the referer.
    std::string api_base;
    std::function<std::optional<std::filesystem::path>()> home;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    Timing timing;

    // This build's application layer, the configured web API, $HOME, the steady clock.
    static Context make_default();
};

using ContextHandle = std::shared_ptr<Context const>;

}
