#pragma once
// The tool hub's two endpoints and the service that opens them: the certificate endpoint (the CA with a proof
// of the hub key over the robot's nonce) and the tool-call endpoint (JSON-RPC with the hub key as bearer
// credential). The hub key is asked of the runtime daemon for every request and never kept.

#include "modules/local_mcp/calls/invoke.h"
#include "modules/local_mcp/lan/lan_transport.h"
#include "shared/env.h"
#include "shared/http.h"

#include <array>
#include <filesystem>
#include <mutex>
#include <span>
#include <sys/types.h>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::local_mcp::lan {

inline constexpr char kCertificateProofTag[] = "lumivox-desktop-mcp-cert-v1";
inline constexpr char kCertificatePath[] = "/desktop-mcp/v1/certificate";
inline constexpr char kRpcPath[] = "/desktop-mcp/v1/rpc";
inline constexpr char kKeyPath[] = "/daemon/devices/desktop-mcp-key";
inline constexpr std::size_t kCertificateBodyLimit = 256;
inline constexpr std::size_t kRpcBodyLimit = 524288;
inline constexpr char kLogComponent[] = "kestrin_desktop_lib::modules::local_mcp::bridge";

using HubKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 32>;

// A listening TCP socket as the kernel reports it.
struct ListeningSocket {
    bool ipv6 { false };
    // In network order; an IPv4 address fills the first 4 bytes.
    std::array<std::uint8_t, 16> address {};
    std::uint16_t port { 0 };
    std::uint64_t uid { 0 };
    bool operator==(ListeningSocket const&) const = default;
};

// The listening TCP sockets (IPv4 and IPv6) on a port, or nothing when they cannot be read.
using ListenerReader = std::function<std::optional<std::vector<ListeningSocket>>(std::uint16_t port)>;

// The kernel's listening sockets on `port`, asked through its socket-diagnostics interface, or read from
// /proc/net/tcp and /proc/net/tcp6 where that interface is missing.
std::optional<std::vector<ListeningSocket>> kernel_listeners(std::uint16_t port);
// The same from the kernel's socket-diagnostics interface alone; nothing when it cannot be asked.
std::optional<std::vector<ListeningSocket>> socket_diag_listeners(std::uint16_t port);
// The listening sockets in the text of /proc/net/tcp and /proc/net/tcp6.
std::vector<ListeningSocket> proc_net_listeners(std::string_view tcp_table, std::string_view tcp6_table);

struct ControlClientOptions {
    // Where the control port is read, anew for each fetch; the process environment when unset.
    std::shared_ptr<shared::env::Environment const> environment;
    // kernel_listeners when unset.
    ListenerReader listener_reader;
    // The user the daemon's listening socket must belong to; this process's when unset.
    std::optional<uid_t> own_uid;
    // The whole exchange; the listeners take it from their timing.
    std::chrono::milliseconds limit { 1000 };
};

// The client that asks the daemon for the hub key: no proxy, no redirects, a limit on the whole exchange. It
// keeps one connection to the daemon open; fetches that find it busy open their own.
class ControlClient {
public:
    static ErrorOr<ControlClient> build(ControlClientOptions = {});

    // Blocking; see fetch_desktop_mcp_key.
    std::optional<HubKey> fetch_key() const;

private:
    struct Kept {
        std::mutex mutex;
        shared::http::KeptConnection connection;
    };
    ControlClient(shared::http::Client client, ControlClientOptions options)
        : m_client(std::move(client))
        , m_options(std::move(options))
        , m_kept(std::make_unique<Kept>())
    {
    }
    bool listener_is_own(std::uint16_t port) const;
    std::optional<HubKey> fetch_key_over(std::uint16_t port, shared::http::KeptConnection*) const;

    shared::http::Client m_client;
    ControlClientOptions m_options;
    std::unique_ptr<Kept> m_kept;
};

// Whether some socket listens on 127.0.0.1:`port` (IPv4 loopback or wildcard, IPv6 wildcard or mapped loopback)
// among `listeners`, and every such socket belongs to `uid`.
bool listener_owned_by(std::span<ListeningSocket const> listeners, std::uint16_t port, uid_t uid);

// The hub key from the daemon at 127.0.0.1 on the control port, or nothing: daemon down, slow, refusing,
// answering badly, or its port held by another user's process.
shared::async::Task<std::optional<HubKey>> fetch_desktop_mcp_key(std::shared_ptr<ControlClient const>);

// HMAC-SHA256 keyed with the hub key over the proof tag, a zero byte, the nonce and SHA-256 of the PEM text;
// 64 lower-case hexadecimal digits.
std::string certificate_proof(HubKey const&, Nonce const&, std::string_view ca_pem);

// Whether an Authorization value is "Bearer " and the key's 64 lower-case digits, in visible ASCII (and tabs);
// the key is compared in constant time.
bool bearer_value_matches(std::string_view value, HubKey const&);
// The same for the first Authorization header; false without one.
bool bearer_matches(http::fields const&, HubKey const&);

// What the endpoints share for the life of the listeners.
struct HubContext {
    shell::AppHandle* app { nullptr };
    std::shared_ptr<ControlClient const> control;
    calls::ToolExecutor execute = calls::execute_tool;
    Timing timing;
};

shared::async::Task<Response> handle_certificate_request(IncomingRequest&,
    std::string ca_pem, std::shared_ptr<ControlClient const>);
// Answers within the request limit, else an empty 408; the unfinished work is abandoned (a tool call that
// had not finished writes no audit line).
shared::async::Task<Response> handle_rpc_request(IncomingRequest&, std::shared_ptr<HubContext const>);

struct ServiceOptions {
    Timing timing;
    std::string bind_address { "0.0.0.0" };
    std::uint16_t certificate_port { kCertificatePort };
    std::uint16_t rpc_port { kRpcPort };
    ControlClientOptions control;
    calls::ToolExecutor execute = calls::execute_tool;
    PeerFilter peer_filter = is_lan;
};

struct Listening {
    std::uint16_t certificate_port { 0 };
    std::uint16_t rpc_port { 0 };
    std::string ca_pem;
};

// Builds the control client and the TLS identity, binds both listeners and starts their accept loops on the
// application's runtime. A failure leaves no listener open and is logged as one warning.
ErrorOr<Listening> start_listeners(shell::AppHandle&, shared::async::WatchReceiver changes, ServiceOptions = {});
// The listener task: starts the listeners, then waits for ever.
shared::async::Task<void> start_desktop_mcp_service(shell::AppHandle&, shared::async::WatchReceiver changes, ServiceOptions = {});
// The start-up callback: subscribes to the hub's changes at once, then hands back the listener task.
shared::async::Task<void> desktop_mcp_listener(shell::AppHandle&);

}
