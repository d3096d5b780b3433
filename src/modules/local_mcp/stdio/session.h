#pragma once
// A started and initialized stdio tool server: JSON-RPC 2.0 over the child's standard input and output, one
// message per line. One request is outstanding at a time; frames that do not answer it are skipped (a few
// requests of the server are answered), within bounds on line size and line count.

#include "modules/local_mcp/stdio/launch.h"
#include "modules/local_mcp/stdio/process.h"
#include "modules/local_mcp/stdio/stderr.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::modules::local_mcp::stdio {

class SupervisorInner;

inline constexpr std::size_t kMaxFrameBytes = 524288;
inline constexpr std::size_t kMaxFramesPerResponse = 128;
inline constexpr std::size_t kMaxToolPages = 32;
inline constexpr std::size_t kStdoutReadBuffer = 8192;

// How one request failed.
struct StdioRequestError {
    enum class Kind {
        Code, // framing, size, stream or protocol failure; `text` is the error code
        Io,   // nothing of the request reached the server
        Rpc,  // the server answered with an error; `text` is "error {code}: {message}", scrubbed
    };
    Kind kind { Kind::Code };
    std::string text;

    static StdioRequestError code(std::string_view code) { return { Kind::Code, std::string(code) }; }
    static StdioRequestError io() { return { Kind::Io, {} }; }
    static StdioRequestError rpc(std::string text) { return { Kind::Rpc, std::move(text) }; }
    bool operator==(StdioRequestError const&) const = default;
};

template<typename T>
using RequestResult = ErrorOr<T, StdioRequestError>;

// Who started the session, so the supervisor can kill it when the connection is stopped meanwhile.
struct SessionRegistration {
    std::shared_ptr<SupervisorInner> supervisor;
    std::string connection_id;
    std::uint64_t generation { 0 };
};

class StdioSession {
public:
    using Clock = std::chrono::steady_clock;

    StdioSession(shared::async::asio::any_io_executor, StdioLaunchSpec, std::unique_ptr<process::SpawnedChild>, SharedSecrets secrets,
        StderrPump);
    ~StdioSession();
    StdioSession(StdioSession const&) = delete;
    StdioSession& operator=(StdioSession const&) = delete;

    StdioLaunchSpec const& launch() const { return m_launch; }
    process::SpawnedChild& child() { return *m_child; }
    std::uint64_t next_id() const { return m_next_id; }
    Clock::time_point last_used;

    // "stdio_encode_failed", "stdio_message_too_large" (nothing written) or "stdio_io_error".
    shared::async::Task<ErrorOr<void>> write_frame(shared::json::Json const&);
    // The result object of the response with this id; a `Code` or `Rpc` error.
    shared::async::Task<RequestResult<shared::json::Json>> read_response(std::uint64_t id);
    shared::async::Task<RequestResult<shared::json::Json>> request(std::string method, shared::json::Json params);
    // The handshake: "stdio_handshake_failed", "stdio_unsupported_protocol" or a write error.
    shared::async::Task<ErrorOr<void>> initialize();
    // Every page of tools/list, each tool as the server sent it.
    shared::async::Task<ErrorOr<std::vector<shared::json::Json>>> list_tools();
    // Arguments that are not an object are sent as {}.
    shared::async::Task<RequestResult<shared::json::Json>> call_tool(std::string name, shared::json::Json arguments);
    // Closes the server's input, ends its process tree and stops the standard-error pump. Never fails.
    shared::async::Task<void> shutdown();

    // Overrides the next request id (tests of the id's upper end).
    void set_next_id(std::uint64_t id) { m_next_id = id; }

private:
    enum class WriteFailure { NothingWritten, PartlyWritten };
    shared::async::Task<ErrorOr<void, WriteFailure>> write_bytes(std::string bytes);
    // One line without its line feed (and one carriage return before it).
    shared::async::Task<ErrorOr<std::string>> read_line();

    shared::async::asio::any_io_executor m_executor;
    StdioLaunchSpec m_launch;
    std::unique_ptr<process::SpawnedChild> m_child;
    std::optional<process::Pipe> m_writer;
    std::optional<process::Pipe> m_reader;
    std::array<char, kStdoutReadBuffer> m_buffer {};
    std::size_t m_buffer_start { 0 };
    std::size_t m_buffer_end { 0 };
    std::uint64_t m_next_id { 2 };
    SharedSecrets m_secrets;
    StderrPump m_stderr_pump;
};

// Builds the launch's secrets on the blocking pool, starts the server, registers its killer (with a registration),
// starts the standard-error pump and performs the handshake. A failed handshake closes the session before the
// error is returned. A start refused by the supervisor (its connection was stopped meanwhile) is
// "desktop_mcp_unavailable"; one cancelled before the server was started is "stdio_handshake_timeout".
shared::async::Task<ErrorOr<std::unique_ptr<StdioSession>>> start_session(shared::async::asio::any_io_executor, StdioLaunchSpec,
    SharedStderrRing, std::optional<SessionRegistration>);

}
