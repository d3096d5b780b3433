#pragma once
// The hub's client of remote MCP servers over Streamable HTTP: every JSON-RPC message is one POST to the
// endpoint, answered by one JSON body or by an event stream that carries the answer among other events. A
// request the server sends in such a stream is answered at once by a POST of its own: a ping with an empty
// result, anything else with the error -32601 "Method not found", since the client offers no capabilities. An
// `Upstream` serves one operation (initialize, list and/or call, close) with an HTTP client of its own; every
// failure is one English message text (Error::message), which callers pass on or wrap.

#include "shared/async.h"
#include "shared/env.h"
#include "shared/error.h"
#include "shared/json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::modules::local_mcp::remote {

using namespace std::chrono_literals;

inline constexpr std::size_t kMaxBodyBytes = 524288;
inline constexpr std::size_t kMaxToolPages = 32;
// Requests of the server answered within one response; later ones go unanswered.
inline constexpr std::size_t kMaxServerRequests = 16;

// The client's limits, and what only tests set.
struct Settings {
    std::chrono::milliseconds connect_timeout { 3s };
    std::chrono::milliseconds exchange_timeout { 10s }; // one request, from sending to the end of the body
    std::chrono::milliseconds close_timeout { 2s };     // the session's DELETE
    // Test-only: a CA (PEM) to trust in place of the system's, so a test server's HTTPS can be reached.
    // Never read from the environment.
    std::optional<std::filesystem::path> ca_file;
    // Test-only: the variables the proxy is chosen from, in place of the process's.
    std::shared_ptr<shared::env::Environment const> environment;
};

class Upstream;

// Whether a URL's host names this machine exactly: "localhost", "127.0.0.1" or "[::1]". Such endpoints are
// never reached through a proxy.
bool is_loopback_host(std::optional<std::string> const& host);

// Opens a session: the initialize request, then the initialized notification. An empty token counts as none.
shared::async::Task<ErrorOr<Upstream>> initialize(std::string endpoint, std::optional<std::string> token, Settings settings = {});
// Every page of tools/list, each tool as the server listed it.
shared::async::Task<ErrorOr<std::vector<shared::json::Json>>> list_tools(Upstream&);
// The server's tool result, unchanged ("isError" true is a result, not a failure). Arguments must be an object.
shared::async::Task<ErrorOr<shared::json::Json>> call_tool(Upstream&, std::string name, shared::json::Json arguments);
// DELETE of the session, when the server gave one; the outcome is ignored. Always completes.
//
// An operation whose coroutine is cancelled (its caller stopped waiting) is abandoned where it stands: the
// exchange under way is cut off, and no further request is sent, the session's DELETE included.
shared::async::Task<void> close_session(Upstream&);

class Upstream {
public:
    Upstream(Upstream&&) noexcept;
    Upstream& operator=(Upstream&&) noexcept;
    ~Upstream();

    std::optional<std::string> const& session_id() const;
    std::optional<std::string> const& protocol_version() const;

    struct Impl;
    explicit Upstream(std::unique_ptr<Impl>);
    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

}
