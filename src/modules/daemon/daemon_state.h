#pragma once
// The process's record of the shared runtime daemon. Every cell is its own guarded value behind a shared
// pointer, so a copy of DaemonState is cheap and sees and changes the same values as the original: command
// bodies, blocking tasks and threads each hold a copy. Cells are locked briefly and alone; the few nestings
// are log_sequence then recent_logs, activation_cancel_file then stop_requested, prepared_bundle then
// activation_cancel_file, monitor_running then stop_requested, and stop_requested then running or daemon_pid
// (the monitor). Nothing takes lifecycle_lock while it holds a cell.

#include "shared/guarded.h"
#include "shared/json.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kestrin::modules::daemon {

// Set by the desktop's graceful exit while it runs (cleared again when it fails); the daemon refuses to start
// or activate while it is set. EXIT_READY is set once the exit has finished and is never cleared.
inline std::atomic<bool> EXITING { false };
inline std::atomic<bool> EXIT_READY { false };

// One line of the daemon log shown in the page.
struct DaemonLogEvent {
    std::uint64_t id { 0 };
    std::string message;
    std::uint64_t timestamp_ms { 0 };

    bool operator==(DaemonLogEvent const&) const = default;
};

// {"id", "message", "timestampMs"} in this order.
void to_json(shared::json::OrderedJson&, DaemonLogEvent const&);

// The result of a daemon start: {"mode", "label", "command", "reused"} in this order.
struct StartDaemonResult {
    std::string mode;
    std::string label;
    std::string command;
    bool reused { true };

    bool operator==(StartDaemonResult const&) const = default;
};
void to_json(shared::json::OrderedJson&, StartDaemonResult const&);

// A runtime bundle prepared in the shared instance root: the directory the runtime printed, and the packaged
// application runtime directory and distribution sidecar moved into it.
struct PreparedBundle {
    std::filesystem::path bundle_dir;
    std::filesystem::path runtime_dir;
    std::filesystem::path sidecar_path;

    bool operator==(PreparedBundle const&) const = default;
};

inline constexpr std::size_t kRecentLogLimit = 500;

struct DaemonState {
    template<typename T>
    using Cell = std::shared_ptr<shared::Guarded<T>>;
    template<typename T>
    static Cell<T> cell(T value = {})
    {
        return std::make_shared<shared::Guarded<T>>(std::move(value));
    }

    // A verified daemon is taken over by this process and was alive at the last probe.
    Cell<bool> running = cell(false);
    // A start is in progress.
    Cell<bool> starting = cell(false);
    // The error text of the last finished start; none after a successful one.
    Cell<std::optional<std::string>> startup_error = cell<std::optional<std::string>>();
    // The cancel file of the activation in progress.
    Cell<std::optional<std::filesystem::path>> activation_cancel_file = cell<std::optional<std::filesystem::path>>();
    // The bundle prepared by this process, kept for its life and checked again on each use.
    Cell<std::optional<PreparedBundle>> prepared_bundle = cell<std::optional<PreparedBundle>>();
    // Guards no data: start and stop hold it while they run. Its poisoned text is "Daemon lifecycle lock poisoned".
    Cell<std::monostate> lifecycle_lock = cell<std::monostate>();
    // The monitor thread is alive.
    Cell<bool> monitor_running = cell(false);
    // A stop or the graceful exit has asked the activation and the monitor to end.
    Cell<bool> stop_requested = cell(false);
    // The process id of the taken-over daemon.
    Cell<std::optional<std::uint32_t>> daemon_pid = cell<std::optional<std::uint32_t>>();
    // "unknown", then "binary" (the packaged executable) or "python" (the runtime module) once taken over.
    Cell<std::string> runtime_mode = cell<std::string>("unknown");
    // The newest entries, oldest first, at most kRecentLogLimit.
    Cell<std::deque<DaemonLogEvent>> recent_logs = cell<std::deque<DaemonLogEvent>>();
    // The last id handed out.
    Cell<std::uint64_t> log_sequence = cell<std::uint64_t>(0);

    // The running cell; false when its lock is poisoned.
    bool is_running() const;
    // A copy of the runtime mode; "unknown" when its lock is poisoned.
    std::string current_runtime_mode() const;
};

}
