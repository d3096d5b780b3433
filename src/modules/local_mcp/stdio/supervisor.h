#pragma once
// At most one warm session per stdio connection, and what must outlive a single call: the slot that serialises
// a session's users, a reaper that ends idle sessions and sessions whose server died, a crash back-off, each
// connection's standard-error ring, and a generation per connection that makes a stop safe while a start is
// in flight: a start's results count only while its connection still has the generation noted before it.
//
// The sessions mutex and the meta mutex are held only for map lookups and updates, never together and never
// across a wait. A slot's asynchronous lock is held for a whole use of its session.

#include "modules/local_mcp/stdio/process.h"
#include "modules/local_mcp/stdio/session.h"
#include "modules/local_mcp/stdio/stderr.h"
#include "shared/async.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::modules::local_mcp::stdio {

using namespace std::chrono_literals;

struct SupervisorConfig {
    std::chrono::milliseconds refresh_budget { 30s }; // one stdio connection in a catalogue refresh
    std::chrono::milliseconds probe_budget { 45s };   // a trial run before a stdio server is added
    std::chrono::milliseconds call_budget { 12s };    // one tools/call, a start included
    std::chrono::milliseconds idle_timeout { 300s };  // a warm session unused this long is ended
    std::chrono::milliseconds backoff_base { 1s };    // back-off after the first failed start
    std::chrono::milliseconds backoff_cap { 30s };    // longest back-off
    std::chrono::milliseconds stop_grace { 80ms };    // from a stop's SIGTERM to its SIGKILL
};

// A connection's warm session behind an asynchronous lock; no session means no server runs for it.
struct SessionSlot {
    explicit SessionSlot(shared::async::asio::any_io_executor executor)
        : lock(std::move(executor))
    {
    }
    shared::async::AsyncMutex lock;
    std::unique_ptr<StdioSession> session; // touched only while `lock` is held
};

using SharedSessionSlot = std::shared_ptr<SessionSlot>;

// The server process that a stop of the connection must kill.
struct ActiveKiller {
    std::uint64_t registration { 0 };
    std::shared_ptr<process::ProcessKiller> killer;
};

struct ConnectionMeta {
    std::optional<std::chrono::steady_clock::time_point> backoff_until;
    SharedStderrRing stderr_ring = std::make_shared<StderrRing>();
    std::optional<ActiveKiller> active_killer;
    std::uint32_t consecutive_failures { 0 };
};

// A start refused during the crash back-off, with the connection's newest standard-error line.
struct CrashBackoff {
    std::optional<std::string> latest_stderr;
};

class SupervisorInner {
public:
    using Clock = std::chrono::steady_clock;

    SupervisorInner(shared::async::asio::any_io_executor, SupervisorConfig, std::function<Clock::time_point()> clock);

    SupervisorConfig const& config() const { return m_config; }
    shared::async::asio::any_io_executor executor() const { return m_executor; }
    Clock::time_point now() const { return m_clock(); }

    // The connection's slot, created empty when missing.
    SharedSessionSlot session_slot(std::string const& connection_id);
    // The connection's ring; its meta is created when missing.
    SharedStderrRing stderr_ring(std::string const& connection_id);
    std::optional<std::string> latest_stderr(std::string const& connection_id);
    // The ring of a connection that has a meta; nothing otherwise (nothing is created).
    SharedStderrRing known_stderr_ring(std::string const& connection_id);
    std::uint64_t current_generation(std::string const& connection_id);

    // Set when the connection's back-off lasts beyond now.
    std::optional<CrashBackoff> check_backoff(std::string const& connection_id);
    // With the generation unchanged: one more failure, the back-off renewed, the active killer dropped (no
    // signal); returns the newest ring line. A changed generation changes nothing and returns nothing.
    std::optional<std::string> record_handshake_failure(std::string const& connection_id, std::uint64_t generation);
    // With the generation unchanged: failures and back-off cleared, the killer recorded; true.
    bool record_handshake_success_if_gen(std::string const& connection_id, std::uint64_t generation, std::uint64_t registration,
        std::shared_ptr<process::ProcessKiller>);
    // With the generation unchanged the killer is recorded (true); otherwise its group is killed at once (false).
    bool try_register_active_killer(std::string const& connection_id, std::uint64_t generation, std::uint64_t registration,
        std::shared_ptr<process::ProcessKiller>);
    // Drops the recorded killer (no signal) when it is the one of this registration.
    void clear_active_killer_if_matching(std::string const& connection_id, std::uint64_t registration);
    void reset_backoff(std::string const& connection_id);
    // Takes the warm session out of `slot` (whose lock the caller holds), forgets its server as the one a stop
    // must kill, and closes it; nothing when the slot is empty.
    shared::async::Task<void> retire_session(std::string const& connection_id, SessionSlot& slot);

    // The copies the reaper walks.
    std::vector<std::pair<std::string, SharedSessionSlot>> slots();
    // A new generation for the connection, and its recorded killer taken out.
    std::optional<ActiveKiller> begin_stop(std::string const& connection_id);
    SharedSessionSlot find_slot(std::string const& connection_id);
    void forget(std::string const& connection_id);
    // A new generation for every connection with a meta, and every recorded killer taken out.
    std::vector<ActiveKiller> begin_shutdown();

    std::atomic<bool> reaper_started { false };
    // Reaper tasks that have begun running; one per supervisor.
    std::atomic<std::uint32_t> reaper_tasks { 0 };

private:
    struct Meta {
        std::map<std::string, std::uint64_t> generations;
        std::map<std::string, ConnectionMeta> connections;
        std::uint64_t generation_counter { 0 };

        std::uint64_t generation_of(std::string const& id) const;
    };

    shared::async::asio::any_io_executor m_executor;
    SupervisorConfig m_config;
    std::function<Clock::time_point()> m_clock;
    std::mutex m_sessions_mutex;
    std::map<std::string, SharedSessionSlot> m_sessions;
    std::mutex m_meta_mutex;
    Meta m_meta;
};

// A shared handle: copies share one supervisor.
class Supervisor {
public:
    static Supervisor with_config(shared::async::asio::any_io_executor, SupervisorConfig,
        std::function<SupervisorInner::Clock::time_point()> clock = [] { return SupervisorInner::Clock::now(); });

    SupervisorInner& inner() const { return *m_inner; }
    std::shared_ptr<SupervisorInner> const& shared_inner() const { return m_inner; }

    // Starts the reaper once per supervisor, on the supervisor's executor; later calls do nothing.
    void ensure_reaper();
    // The connection's ring lines, oldest first; empty when it has no meta.
    std::vector<std::string> recent_stderr(std::string const& connection_id) const;
    void reset_backoff(std::string const& connection_id) const { m_inner->reset_backoff(connection_id); }

    // New generation; the recorded server gets SIGTERM, the stop grace (80 ms), SIGKILL; the warm session (after its current
    // user) is closed. The ring and back-off stay.
    shared::async::Task<void> stop_connection(std::string connection_id) const;
    // `stop_connection`, then the slot and the meta (ring and back-off) are forgotten; the generation stays.
    shared::async::Task<void> stop_and_forget(std::string connection_id) const;
    // For the exit: new generations and SIGKILL to every recorded group, without touching the slots.
    void shutdown_all_sync() const;

private:
    explicit Supervisor(std::shared_ptr<SupervisorInner> inner)
        : m_inner(std::move(inner))
    {
    }
    std::shared_ptr<SupervisorInner> m_inner;
};

// The reaper's period: a quarter of the idle time-out, clamped to 15 ms .. 15 s.
std::chrono::milliseconds reaper_interval(std::chrono::milliseconds idle_timeout);
// Forever: one tick per interval, ending once the supervisor is gone. Slots in use are skipped.
shared::async::Task<void> reap_idle_sessions(std::weak_ptr<SupervisorInner>, std::chrono::milliseconds interval);
// The time left until `deadline`; nothing once it is reached.
std::optional<std::chrono::steady_clock::duration> remaining_budget(std::chrono::steady_clock::time_point deadline);

}
