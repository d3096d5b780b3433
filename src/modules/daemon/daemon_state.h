#pragma once
// The process's record of the shared runtime daemon. Every cell is its own guarded value behind a shared
// pointer, so a copy of DaemonState is cheap and sees and changes the same values as the original: command
// bodies, blocking tasks and threads each hold a copy.

#include "shared/guarded.h"
#include "shared/json.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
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

inline constexpr std::size_t kRecentLogLimit = 500;

struct DaemonState {
    template<typename T>
    using Cell = std::shared_ptr<shared::Guarded<T>>;

    // Guards no data: start and stop hold it while they run. Its poisoned text is "Daemon lifecycle lock poisoned".
    Cell<std::monostate> lifecycle_lock = std::make_shared<shared::Guarded<std::monostate>>();
    // The newest entries, oldest first, at most kRecentLogLimit.
    Cell<std::deque<DaemonLogEvent>> recent_logs = std::make_shared<shared::Guarded<std::deque<DaemonLogEvent>>>();
    // The last id handed out.
    Cell<std::uint64_t> log_sequence = std::make_shared<shared::Guarded<std::uint64_t>>(0);
};

}
