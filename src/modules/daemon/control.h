#pragma once
// The program's control client of the shared daemon on 127.0.0.1 at the control port. Two transports share one
// convention: a request is a method, a path and an optional JSON body sent compact; an answer is the HTTP status
// with the body parsed as JSON (null when empty), whatever the status. Every select request first leaves a
// launch grant under the runtime-instance root and names it in the body's "local_registration". Answers are
// capped at kMaxControlAnswerBytes; requests that carry a secret connect only to a verified daemon listener.

#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::daemon::service {

// {"status", "payload"} in this order.
struct DaemonControlHttpResponse {
    std::uint16_t status { 0 };
    shared::json::Json payload;

    bool operator==(DaemonControlHttpResponse const&) const = default;
};
void to_json(shared::json::OrderedJson&, DaemonControlHttpResponse const&);

inline constexpr std::size_t kMaxControlAnswerBytes = 1024 * 1024;

// The raw transport's fixed limits; tests do not change them.
inline constexpr std::chrono::milliseconds kRawConnectTimeout { 250 };
inline constexpr std::chrono::milliseconds kRawSocketTimeout { 500 };
// A daemon answers its control requests at once; a trickling answer is cut off here. The margin is for a loaded
// machine, where the answer of a daemon that is itself waiting for the processor can take seconds.
inline constexpr std::chrono::milliseconds kRawAnswerTimeout { 5000 };

// 120 s for exactly "/daemon/application/start" and "/daemon/application/stop", 4 s for any other path.
std::chrono::milliseconds control_request_timeout(std::string_view path);

// For exactly "/daemon/application/select": writes the launch grant and returns the body with
// "local_registration" naming it; any other path gets its body back unchanged.
ErrorOr<std::optional<shared::json::Json>> register_local_selection(std::string_view path, std::optional<shared::json::Json> body);

// A failed parse of an answer as "解析 Daemon 控制响应失败: {}"; a value passes through.
ErrorOr<shared::json::Json> control_response_parse_error(ErrorOr<shared::json::Json>);

// Blocking, by hand over one TCP connection with short fixed time-outs; no identity check (callers make it).
ErrorOr<DaemonControlHttpResponse> raw_control_request(std::uint16_t port, std::string_view method, std::string_view path,
    shared::json::Json const* body = nullptr);

// Whether a plain TCP connection to 127.0.0.1 at the port succeeds within kRawConnectTimeout.
bool accepts_connections(std::uint16_t port);

// Through the HTTP client, on the blocking pool, to the control port of KESTRIN_RUNTIME_CONTROL_PORT. A 200
// answer to "/daemon/status" is returned only when its identity matches the external port setting and the
// control port's one listener.
shared::async::Task<ErrorOr<DaemonControlHttpResponse>> daemon_control_request(std::string method, std::string path,
    std::optional<shared::json::Json> body = std::nullopt);
// The same, blocking.
ErrorOr<DaemonControlHttpResponse> blocking_control_request(std::string const& method, std::string const& path,
    std::optional<shared::json::Json> body = std::nullopt);

}
