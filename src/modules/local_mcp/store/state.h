#pragma once
// The tool hub's managed state, built once at start-up, and what hangs off it: the change channel the listener
// task subscribes to, the locks that order every change of local-mcp.json, the pending Feishu message, the
// music lock, the cloud receipt with the catalogue revision, the Codex task slot, and the providers and
// keychain the hub works with. Nothing here is persisted.
//
// Lock order where several are held: a stdio connection's session slot, then the music lock, then
// `connections_lock`, then `pending_message`, `codex` or `cloud`. The revision is renewed only after
// `connections_lock` is released.

#include "modules/local_mcp/remote/upstream.h"
#include "modules/local_mcp/stdio/supervisor.h"
#include "modules/local_mcp/store/providers.h"
#include "platform/keychain/keychain.h"
#include "shared/async.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::local_mcp::store {

using Clock = std::chrono::steady_clock;

// What the robot last confirmed of the catalogue.
struct CloudReceipt {
    std::optional<std::string> confirmed_version; // 64 lower-case hexadecimal digits
    std::optional<Clock::time_point> last_seen;   // the robot's last "tools/catalog_version" request

    // Records a request at `now`; keeps `version` only when it is 64 lower-case hexadecimal digits, else clears
    // the confirmation.
    void observe(std::optional<std::string_view> version, Clock::time_point now);
    // "waiting" (never seen, or 40 s or more ago; a future last_seen counts as recent), else "synced" when the
    // confirmed version is `current_version`, else "pending".
    std::string_view status(Clock::time_point now, std::string_view current_version) const;
};

// A value behind an asynchronous lock: lock the mutex, then use the value, then drop the guard.
template<typename T>
struct AsyncGuarded {
    explicit AsyncGuarded(shared::async::asio::any_io_executor executor)
        : mutex(std::move(executor))
    {
    }
    shared::async::AsyncMutex mutex;
    T value {};
};

struct CloudState {
    CloudReceipt receipt;
    // The catalogue revision, a UUID version 4; absent until the first renewal.
    std::optional<std::string> revision;
};

// The Codex provider's store: its install lock and the task slot.
struct CodexTaskStore {
    explicit CodexTaskStore(shared::async::asio::any_io_executor executor)
        : install_lock(executor)
        , task(executor)
    {
    }
    shared::async::AsyncMutex install_lock;
    AsyncGuarded<codex::CodexTaskState> task;
};

// Outside facts the state works with; tests put fakes in.
struct LocalMcpContext {
    Providers providers = Providers::none();
    std::shared_ptr<platform::keychain::Keychain> keychain;
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    stdio::SupervisorConfig supervisor_config {};
    remote::Settings upstream {};
};

class LocalMcpState {
public:
    LocalMcpState(shared::async::asio::any_io_executor, LocalMcpContext);
    // The program's state: the built-in providers, the system keychain, the steady clock, the stdio supervisor's
    // standard durations.
    static std::shared_ptr<LocalMcpState> make_default(shared::async::asio::any_io_executor);

    // Sent after every change of the connection list.
    shared::async::WatchSender changes;
    // Held around every read-modify-write of local-mcp.json (and around plain reads of it).
    shared::async::AsyncMutex connections_lock;
    AsyncGuarded<std::optional<PendingMessage>> pending_message;
    // Serialises the managed NetEase operations.
    shared::async::AsyncMutex music_lock;
    AsyncGuarded<CloudState> cloud;
    CodexTaskStore codex;
    // The warm stdio sessions.
    stdio::Supervisor supervisor;

    Providers const& providers() const { return m_context.providers; }
    platform::keychain::Keychain& keychain() const { return *m_context.keychain; }
    std::shared_ptr<platform::keychain::Keychain> const& keychain_handle() const { return m_context.keychain; }
    Clock::time_point now() const { return m_context.clock(); }
    remote::Settings const& upstream_settings() const { return m_context.upstream; }

private:
    LocalMcpContext m_context;
};

// Renews the catalogue revision under the cloud lock, then sends on `changes`.
shared::async::Task<void> bump_catalog_revision(LocalMcpState&);
// Drops the pending message when it belongs to `connection_id`.
shared::async::Task<void> discard_pending_message(LocalMcpState&, std::string connection_id);
// <application data directory>/runtime/logs/local-mcp.jsonl; nothing when the directory is unknown.
std::optional<std::filesystem::path> audit_log_path(shell::AppHandle const&);
// <application data directory>/codex, or "Cannot locate Codex data directory".
ErrorOr<std::filesystem::path> codex_root(shell::AppHandle const&);

}
