#pragma once
// Finding the runtime and running its management command. The program never runs the daemon itself: the
// runtime's management command brings the one shared daemon up ("--activate-shared") or takes it down
// ("--stop-shared") and exits. In packaged mode the runtime first copies its resources into a shared bundle
// directory ("--prepare-bundle"), which this process keeps for its life. Progress goes to the daemon log.
// Everything here blocks: call it from the blocking pool.

#include "modules/daemon/daemon_state.h"
#include "modules/daemon/seeding.h"
#include "shared/error.h"
#include "shared/guarded.h"
#include "shell/app_handle.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::daemon::service {

inline constexpr std::string_view kActivateShared = "--activate-shared";
inline constexpr std::string_view kStopShared = "--stop-shared";

// What the runtime functions read besides the process environment; tests shorten the limits.
struct RuntimeSettings {
    // The directory of the running executable (development fallbacks are looked for from here).
    std::filesystem::path app_root;
    // "--prepare-bundle" and "--stop-shared" are ended (with their whole process group) after this long, so a
    // hung runtime cannot block every later start, stop and the program's exit. Activation has its cancel file.
    std::chrono::milliseconds bundle_time_limit { std::chrono::seconds(120) };
    std::chrono::milliseconds stop_time_limit { std::chrono::seconds(120) };

    static RuntimeSettings for_this_program();
};

// The environment given to the default Application: replaced by each bundle preparation (and, in source mode,
// by the default Application's selection); read when a launch grant is written for it.
inline shared::Guarded<EnvironmentPairs> DEFAULT_APPLICATION_ENVIRONMENT;
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
ErrorOr<EnvironmentPairs> default_application_environment();
ErrorOr<void> replace_default_application_environment(EnvironmentPairs);

// The first of "kestrin-runtime" and "kestrin-runtime.exe" that is a regular file (links followed) in `directory`.
std::optional<std::filesystem::path> find_daemon_executable(std::filesystem::path const& directory);

// The runtime checkout or packaged runtime to run from: KESTRIN_SDK_PROJECT_ROOT, KESTRIN_RUNTIME_RESOURCE_ROOT
// (each trimmed, when not empty), then below the resource directory, then Lumivox_python_sdk two levels above
// the application root; the first that holds the runtime module or executable. Nothing when none does.
std::optional<std::filesystem::path> locate_runtime_root(shell::AppHandle&, RuntimeSettings const&);

// The runtime's "--prepare-bundle" answer: one line holding an absolute path, trailing CR and LF removed.
ErrorOr<std::filesystem::path> parse_prepared_bundle_path(std::string_view standard_output);

// Packaged mode: the bundle this process prepared (prepared anew when its directory lost the executable),
// seeding the default Application's configuration and replacing DEFAULT_APPLICATION_ENVIRONMENT. Source mode:
// the packaged resources as they are.
ErrorOr<PreparedBundle> prepare_runtime_bundle(shell::AppHandle&, DaemonState const&, RuntimeSettings const&);

// A program to run: argv[0] is a path or a bare name looked up on PATH.
struct LaunchCandidate {
    std::vector<std::string> argv;
    EnvironmentPairs environment;
    std::filesystem::path working_directory;
};

// `interpreter -m lumivox.runtime.daemon <arguments>` in `runtime_root`, with PYTHONPATH=<runtime_root>/src.
LaunchCandidate python_runtime_candidate(std::string interpreter, std::vector<std::string> const& arguments, std::filesystem::path const& runtime_root);

// Runs the management command with the mode flag (kActivateShared or kStopShared) to its end. An activation
// passes the recorded cancel file in KESTRIN_RUNTIME_CANCEL_FILE. Output shown in an error is redacted and cut.
ErrorOr<void> run_runtime_management_command(shell::AppHandle&, DaemonState const&, std::string_view mode, RuntimeSettings const&);

// One activation of the shared runtime, with a cancel file in the private temporary directory; refused with
// "Desktop is exiting" while the program exits or after a stop was requested.
ErrorOr<void> activate_runtime(shell::AppHandle&, DaemonState const&, RuntimeSettings const& = RuntimeSettings::for_this_program());

// Marks a stop as requested and writes "cancel" into the running activation's cancel file (without following a
// link); the write's system error text on failure.
ErrorOr<void> request_daemon_cancel(DaemonState const&);

}
