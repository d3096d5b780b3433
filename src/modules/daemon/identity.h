#pragma once
// Telling the shared daemon apart from anything else on the control port. The program never ends, overwrites
// or talks secrets to a process it cannot identify: the runtime identity in the daemon's status answer, the
// single listener of the control port and its command line must all agree. Refusals are Chinese texts for the
// page. Blocking (lsof and ps run here).

#include "shared/error.h"
#include "shared/json.h"
#include "shared/process.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::daemon::service {

inline constexpr std::string_view kIdentityMismatch = "Daemon 状态身份与实际监听进程或业务端口不一致，拒绝连接";

// What the status answer's "runtime" object says of the daemon.
struct RuntimeIdentity {
    std::uint32_t pid { 0 };
    std::uint16_t external_port { 0 };

    bool operator==(RuntimeIdentity const&) const = default;
};

// The identity in a "/daemon/status" answer, or the refusal for an old, incomplete or malformed one.
ErrorOr<RuntimeIdentity> daemon_runtime_identity(shared::json::Json const& status);

// The daemon's external port must be the configured one, or non-zero when none is configured.
bool external_port_accepted(RuntimeIdentity const&, std::optional<std::uint16_t> explicit_external_port);

// Whether the command line is the runtime daemon's: lower-cased, backslashes as slashes, it names the module
// "-m lumivox.runtime.daemon", its entry file "lumivox/runtime/daemon/__main__.py" or "kestrin-runtime".
bool is_daemon_command_line(std::string_view);
// "binary" when the lower-cased command line names "kestrin-runtime", else "python".
std::string runtime_mode_from_command_line(std::string_view);

// The code of a listener refusal that names one process on the port that is not the daemon, so nothing of ours
// listens there. Several listeners do not carry it: the daemon may be among them.
inline constexpr std::string_view kStrangerOnPort = "stranger_on_port";

// The control port's listener: nothing (no process listens), the daemon's process id, or a refusal (a foreign
// process, with the code kStrangerOnPort; several listeners; lsof or ps failing).
ErrorOr<std::optional<std::uint32_t>> inspect_control_port_listener(std::uint16_t port, shared::process::ToolOptions const& = {});

// `reported` when it is the one process listening on the port and its command line is the daemon's; nothing
// otherwise, failures included.
std::optional<std::uint32_t> reusable_daemon_pid(std::uint16_t port, std::uint32_t reported, shared::process::ToolOptions const& = {});

// What answers on the control port: nothing (no daemon, or the daemon's process listens but is not ready), a
// verified daemon, or a refusal for anything this program cannot identify as the daemon. A status request
// first; lsof and ps only when it fails. Without an explicit external port the daemon's must be non-zero.
ErrorOr<std::optional<RuntimeIdentity>> probe_running_daemon(std::uint16_t control_port, std::optional<std::uint16_t> explicit_external_port,
    shared::process::ToolOptions const& = {});

// Before anything secret is sent: true when exactly one process listens on the port and it is the daemon,
// false when nothing accepts connections there at all (the daemon is down); kIdentityMismatch for anything
// else, a listener that lsof cannot see (another user's) included.
ErrorOr<bool> verify_control_listener(std::uint16_t port, shared::process::ToolOptions const& = {});

}
