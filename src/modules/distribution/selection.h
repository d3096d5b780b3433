#pragma once
// Selecting an application: which directory the daemon is to run and with which launcher, checked on disk
// from one of three sources (an installed application, the default application of a source tree, the default
// application shipped with the runtime resources); the body of the daemon's select request; the judgement of
// its answer; and the record of the choice in selected.json. The request itself goes through the daemon's
// control client, which also writes the launch grant.

#include "modules/distribution/paths.h"
#include "modules/distribution/records.h"
#include "shared/error.h"
#include "shared/json.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrin::modules::distribution::selection {

// A failure of any selection step: a snake_case code and an English message.
struct SelectionError {
    std::string code;
    std::string message;

    bool operator==(SelectionError const&) const = default;
};

template<typename T>
using SelectionOr = ErrorOr<T, SelectionError>;

inline constexpr std::string_view kDefaultApplicationId = "kestrin_default";

struct ApplicationSelection {
    std::string id;
    std::string version;
    std::filesystem::path application_dir;
    std::filesystem::path launcher_executable;
    // Only the default application shipped with the runtime resources has a packaged launcher.
    bool packaged_launcher { false };

    // {"application_dir", "launcher": {"executable", "kind": "bundled" or "python"}}; the version is not sent.
    shared::json::Json daemon_payload() const;

    bool operator==(ApplicationSelection const&) const = default;
};

// An application installed in the store: its files where the layout puts them, its root in the store's "apps",
// its interpreter inside the store. Every failure is "application_installation_broken".
SelectionOr<ApplicationSelection> prepare_sdk_application_selection(SdkInstalledApplication);

// The default application of a development source tree at `root`, run by `interpreter`.
SelectionOr<ApplicationSelection> prepare_source_application_selection(std::filesystem::path const& root, std::filesystem::path const& interpreter);

// The default application shipped with the runtime resources at `resource_root`, with its packaged launcher.
SelectionOr<ApplicationSelection> prepare_bundled_default_application_selection(std::filesystem::path const& resource_root);

// The daemon's application state after a successful select ("ended", "exited", "stopped" or "not_running"),
// or the error its answer stands for.
SelectionOr<std::string> confirm_daemon_selection(ApplicationSelection const&, std::uint16_t status, shared::json::Json const& payload);

// Records the choice: selected.json for an installed application, no selected.json for the default one.
SelectionOr<void> publish_application_selection(ApplicationStorePaths const&, ApplicationSelection const&);

}
