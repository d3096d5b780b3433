#pragma once
// The handle on the packaged distribution sidecar, one per operation: its canonical path, its directory (where
// every child runs), an optional time-out per child run and a cancel flag another thread may set. Its
// operations block the calling thread (callers run them on the blocking pool) and fail with DistributionError.
//
// The streaming runner starts `kestrin-distribution app|firmware <arguments> --jsonl` in its own process group,
// reads standard output line by line (progress becomes events through the sink as it arrives), drains standard
// error unread, and after the child's exit kills the group before joining its readers, so a process the sidecar
// left behind holding a pipe never hangs the run.

#include "modules/distribution/distribution_error.h"
#include "modules/distribution/environment_runner.h"
#include "modules/distribution/protocol.h"
#include "modules/distribution/records.h"
#include "shared/error.h"
#include "shared/json.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::distribution {

// Put first in a streaming run's arguments to use the group word "firmware" instead of "app".
inline constexpr std::string_view kFirmwareMarker = "__firmware__";

// Time-outs the callers choose.
inline constexpr std::chrono::seconds kStoreTimeout { 600 };
inline constexpr std::chrono::seconds kFirmwareTimeout { 3600 };
inline constexpr std::chrono::seconds kMarketplaceTimeout { 120 };

// What a streaming run leaves for interpretation.
struct StreamOutput {
    std::string terminal; // the non-progress lines, each followed by a line feed
    bool exit_success { false };
};

class DistributionSidecar {
public:
    // Fails with a plain text: "cannot inspect distribution sidecar: {}", "distribution sidecar must be a regular
    // file" (a symbolic link is refused), "cannot resolve distribution sidecar: {}",
    // "distribution sidecar has no parent directory".
    static ErrorOr<DistributionSidecar> create(std::filesystem::path const& sidecar, std::optional<std::chrono::nanoseconds> timeout,
        CancelFlag cancel = nullptr);

    std::filesystem::path const& sidecar_path() const { return m_sidecar; }
    std::filesystem::path const& working_directory() const { return m_working_directory; }
    CancelFlag const& cancel_flag() const { return m_cancel; }

    // The variables set for a child: the Python and hub settings, and the bytecode cache below the store root.
    static EnvironmentPairs command_environment_for(std::optional<std::filesystem::path> const& store_root);
    // The variables taken out of a child's environment.
    static std::vector<std::string> removed_environment();

    DistributionResult<StreamOutput> run_sdk_store_command_with_progress(std::vector<std::string> arguments, ProgressSink const& sink) const;

    // The installed applications, each checked against <store root>/apps/<id> on disk; one bad entry fails all.
    DistributionResult<std::vector<SdkInstalledApplication>> list(std::filesystem::path const& store_root) const;
    // The official catalogue, validated.
    DistributionResult<OfficialMarketplaceSnapshot> marketplace() const;
    DistributionResult<SdkApplicationInstallation> install_with_progress(std::string const& space_id, std::string const& commit,
        std::filesystem::path const& store_root, std::filesystem::path const& runtime_root, ProgressSink const& sink) const;
    // Succeeds only when the application left apps/ and trash/ both.
    DistributionResult<SdkApplicationUninstallation> uninstall_with_progress(std::filesystem::path const& store_root,
        std::string const& application_id, ProgressSink const& sink) const;
    // "inspect" and "project_inspect" first query the sidecar's capabilities ("sdk_upgrade_required" when it lacks
    // the one they need); the action's result "data" as it stands.
    DistributionResult<shared::json::Json> firmware_operation(std::string const& action, shared::json::Json const& request,
        std::filesystem::path const& cache_root, std::filesystem::path const& store_root, ProgressSink const& sink) const;

private:
    DistributionSidecar() = default;

    std::filesystem::path m_sidecar;
    std::filesystem::path m_working_directory;
    std::optional<std::chrono::nanoseconds> m_timeout;
    CancelFlag m_cancel;
};

// True when the path's own entry is gone; false when it exists; invalid_output() when it cannot be inspected.
DistributionResult<bool> path_removed(std::filesystem::path const&);

// Passes when capabilities "data" is an object whose "capabilities" array holds `required` exactly.
DistributionResult<void> require_preparation_capability(shared::json::Json const& capabilities, std::string_view required);

}
