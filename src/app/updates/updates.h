#pragma once
// Program updates: whether this run may update itself, the check of the update feed, and the three commands
// that tell the page what it may offer and hand a checked feed to the updater. The updater installs by
// itself; the commands only start it. This build holds no updater on Linux, so the checks stop at that step.
//
// An install stops the user's runtime daemon first; it does so only once the updater and the feed are known to
// be there, so a missing updater or a broken feed never leaves the daemon stopped for nothing.

#include "app/updates/updater.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/http.h"
#include "shared/json.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::app::updates {

using shared::async::Task;

// What the update commands need of the runtime daemon.
class UpdateDaemonHooks {
public:
    virtual ~UpdateDaemonHooks() = default;
    // The development source-code runtime is switched on.
    virtual bool source_runtime_enabled() = 0;
    // Stops the shared runtime daemon unless none runs, it runs from source code or from the runtime
    // instance's own bundles; the error is the daemon's own text. Blocks.
    virtual ErrorOr<void> verify_update_runtime() = 0;
};

struct UpdateSettings {
    // The build channel says "test".
    bool test_build { false };
    // The build's release region.
    std::string region;
    // The program's version, "major.minor.patch".
    std::string version;
    // The maker's HTTPS download server (host, optionally ":port") that carries the feed.
    std::string feed_host;
    // How the feed is requested: with the time limits of `http::limited_client_options`; its body is read up
    // to 16 MiB.
    shared::http::ClientOptions client_options { shared::http::limited_client_options() };

    // The values this build carries.
    static UpdateSettings for_this_build();
};

// Everything the commands work with; cheap to copy.
struct UpdateContext {
    UpdateSettings settings;
    std::shared_ptr<UpdateDaemonHooks> daemon;
    // The updater of the update-feed plugin, or null when it holds none.
    std::shared_ptr<Updater> updater;
};

struct Feed {
    std::string label;
    std::string url;

    bool operator==(Feed const&) const = default;
};

struct AppUpdateSupport {
    bool source_mode { false };
    bool test_build { false };
    std::string region;
    std::string version;
    std::string platform;
    bool sparkle_supported { false };
    bool shell_updater_supported { false };
    bool update_supported { false };
    bool can_check_for_updates { false };

    bool operator==(AppUpdateSupport const&) const = default;
};

// Always "started": a check was started (or one already runs); version and notes stay null.
struct AppUpdateCheckResult {
    std::string platform;
    std::string status;
    std::optional<std::string> version;
    std::optional<std::string> notes;

    bool operator==(AppUpdateCheckResult const&) const = default;
};

void to_json(shared::json::OrderedJson&, AppUpdateSupport const&);
void to_json(shared::json::OrderedJson&, AppUpdateCheckResult const&);

// Fails with the test-build text first, then with the source-code runtime text.
ErrorOr<void> ensure_app_updates_allowed(UpdateContext const&);

// The one feed of this build: "DEZ" and https://<host>/Lumivox/desktop/<region>/macos-dmg-ota/stable/appcast.xml.
Feed sparkle_feed_urls(UpdateSettings const&);

// The URL of the first feed whose appcast holds the markers of a signed feed; else "Unable to read the update
// feed from DEZ: " and each feed's "<label>: <error>" joined with " | ". A client that cannot be built fails
// with its own error text.
Task<ErrorOr<std::string>> fetch_appcast(std::vector<Feed> feeds, shared::http::ClientOptions);

AppUpdateSupport get_app_update_support(UpdateContext const&);
Task<ErrorOr<AppUpdateCheckResult>> check_for_app_updates(UpdateContext);
// `expected_version` is accepted and not read: the updater decides which update it offers.
Task<ErrorOr<AppUpdateCheckResult>> install_app_update(UpdateContext, std::optional<std::string> expected_version);

}
