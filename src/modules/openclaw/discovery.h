#pragma once
// Finding the gateway on this computer: its home and state directories, the port and token of openclaw.json
// (or the dashboard link), and running its command line `openclaw` with a time limit. Every call reads the
// environment and the files anew.

#include "modules/openclaw/events.h"
#include "shared/error.h"
#include "shared/paths.h"
#include "shared/spawn.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::openclaw {

// The waits of the gateway chat, shortened by tests.
struct GatewayTimings {
    // How long one run of `openclaw` may take before it is killed.
    std::chrono::milliseconds command_limit { 20'000 };
    // Opening the WebSocket (TCP and upgrade).
    std::chrono::milliseconds open_limit { 10'000 };
    // Each incoming message during the handshake.
    std::chrono::milliseconds message_limit { 10'000 };
};

// The outside facts the gateway chat reads: the environment, the user's home, the environment given to
// `openclaw` (nothing: the program's own) and the waits.
struct GatewayHost {
    std::shared_ptr<shared::env::Environment const> environment;
    std::optional<std::filesystem::path> home;
    std::optional<std::map<std::string, std::string>> child_environment;
    GatewayTimings timings;

    shared::paths::Context paths() const { return { *environment, home }; }
    // The process's environment and home.
    static GatewayHost process();
};

inline constexpr std::uint16_t kDefaultGatewayPort = 18789;
// Output of `openclaw` kept per stream; a run that prints more is killed.
inline constexpr std::size_t kCommandOutputCap = 16 * 1024 * 1024;

// OPENCLAW_HOME when set and not empty, else ".openclaw" in the home directory (relative without a home).
std::filesystem::path openclaw_home_dir(GatewayHost const&);
// OPENCLAW_STATE_DIR when set and not empty, else the home directory above.
std::filesystem::path openclaw_state_dir(GatewayHost const&);
// The directory "kestrin-desktop" in the state directory.
std::filesystem::path desktop_state_dir(GatewayHost const&);

// A path as display text, invalid UTF-8 replaced.
std::string path_text(std::filesystem::path const&);

struct GatewayConnectionInfo {
    std::string ws_url;
    std::string origin;
    std::optional<std::string> token; // never empty when present
};

ErrorOr<GatewayConnectionInfo> resolve_gateway_connection_info(GatewayHost const&);

// The executables tried, in order.
std::vector<std::string> openclaw_candidates(GatewayHost const&);

// Runs the first candidate that exists with `arguments`; the exit status is not judged.
ErrorOr<shared::process::Output> run_openclaw_command(GatewayHost const&, std::vector<std::string> const& arguments);

// The failure text of a finished run; `arguments` is the whole list that was run.
std::string openclaw_command_error(std::vector<std::string> const& arguments, shared::process::Output const&);

// "--log-level silent --no-color" and `arguments`; the trimmed standard output, else standard error, else "ok".
ErrorOr<std::string> run_openclaw_text(GatewayHost const&, std::vector<std::string> const& arguments);
// The same, with standard output read as JSON (skipping log lines before it).
ErrorOr<Json> run_openclaw_json(GatewayHost const&, std::vector<std::string> const& arguments);
// One gateway request through `openclaw gateway call`; the reply's "payload", "result" or "data".
ErrorOr<Json> run_gateway_call_cli(GatewayHost const&, std::string const& method, Json const& params, std::uint64_t timeout_ms);

// The trimmed text of a JSON string, when not empty.
std::optional<std::string> value_as_non_empty_string(Json const* value);
std::optional<std::string> non_empty_member_text(Json const& object, std::string_view member);

}
