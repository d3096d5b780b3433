#pragma once
// A fake remote MCP server for tests and benchmarks: Streamable HTTP on 127.0.0.1 (port 0), plain or over TLS
// with a certificate made at start-up. By default it behaves: initialize answers the offered protocol version
// with a session id, the initialized notification gets 202, tools/list pages through the configured tools,
// tools/call answers through the call handler, DELETE ends the session. A test scripts any reply instead, and
// reads the log of every request.

#include "shared/json.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::testing {

// One reply, sent as it stands.
struct McpReply {
    int status { 200 };
    std::string content_type { "application/json" };
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // more headers ("mcp-session-id", "Location", ...)
    // The body is sent in pieces ending at these offsets (each piece flushed on its own), `cut_pause` apart.
    std::vector<std::size_t> cuts;
    std::chrono::milliseconds cut_pause { 1 };
    // Waited before the head is sent.
    std::chrono::milliseconds delay { 0 };
    // The Content-Length sent in place of the body's size; when it is larger, the connection is closed after the
    // body, so the response breaks off.
    std::optional<std::size_t> content_length;
    // The body stops after `hold_at` bytes until the server has received the client's answer (a POST of a
    // JSON-RPC response) to its own request with the id `hold_for`, as a server that asked the client something
    // in a stream does; then the rest follows. A client that never answers sees the stream stall.
    std::optional<std::size_t> hold_at;
    shared::json::Json hold_for;

    // A JSON-RPC answer {"jsonrpc": "2.0", "id": id, "result": result} as application/json.
    static McpReply result(shared::json::Json id, shared::json::Json result);
    // A JSON-RPC error answer {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}.
    static McpReply error(shared::json::Json id, int code, std::string message);
    // The same message (a JSON text) as one event of a text/event-stream body: "data: <body>" and an empty line.
    static McpReply event_stream(std::string body);
    // The body in pieces of one byte each (set once the body is).
    McpReply& cut_every_byte();
};

// One request as the server received it.
struct McpRequest {
    std::string method; // "POST", "DELETE", ...
    std::string target;
    std::optional<std::string> authorization;
    std::optional<std::string> session_id;       // "mcp-session-id"
    std::optional<std::string> protocol_version; // "mcp-protocol-version"
    std::optional<std::string> content_type;
    std::optional<std::string> accept;
    std::string body;
    std::string rpc_method; // the JSON-RPC "method" of a POST body, when it has one; "response" for a response
};

class FakeMcpServer {
public:
    struct Options {
        bool tls { false };
        // Names the certificate holds besides 127.0.0.1 and localhost.
        std::vector<std::string> tls_names;
        std::string protocol_version { "2025-11-25" };
        // Empty: no session id is handed out.
        std::string session_id { "fake-session" };
        std::vector<shared::json::Json> tools;
        // Tools per tools/list page (0: all on one page); "nextCursor" is the next page's first index as text.
        std::size_t page_size { 0 };
        // Answers as event streams rather than JSON bodies.
        bool event_stream { false };
        // With event_stream: each stream opens with the event a server that can resume streams sends first, an
        // id and an empty data line.
        bool priming_event { false };
    };

    explicit FakeMcpServer(Options);
    FakeMcpServer();
    ~FakeMcpServer();
    FakeMcpServer(FakeMcpServer const&) = delete;
    FakeMcpServer& operator=(FakeMcpServer const&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port><path>" ("https" with TLS). Every path is served alike; the log keeps the target.
    std::string url(std::string_view path = "/mcp") const;
    // The certificate to trust (TLS only), in PEM.
    std::filesystem::path ca_file() const;

    void set_tools(std::vector<shared::json::Json>);
    // The result object of a tools/call (default: one text content "<name> <arguments as compact JSON>"). Runs
    // on the server's thread.
    void set_call_handler(std::function<shared::json::Json(std::string const& name, shared::json::Json const& arguments)>);
    // The next POST whose JSON-RPC method is `rpc_method` ("initialize", "notifications/initialized",
    // "tools/list", "tools/call"), the next POST of a JSON-RPC response for "response", or the next DELETE for
    // "DELETE", is answered by `reply` given the request's parsed body (null when it does not parse). Scripts of
    // one method are used in the order given.
    void script(std::string rpc_method, std::function<McpReply(shared::json::Json const& request)> reply);
    // Every request from now on waits this long before its head is sent.
    void set_delay(std::chrono::milliseconds);
    // The default answers from now on (initialize's protocol version, the session id handed out, paging).
    void set_protocol_version(std::string);
    void set_session_id(std::string);
    void set_page_size(std::size_t);

    std::vector<McpRequest> requests() const;
    void clear_requests();
    // Requests received with this JSON-RPC method ("DELETE" counts DELETEs, "response" the client's answers to
    // the server's requests). A request whose body is no JSON-RPC message gets 400, another HTTP method than POST
    // or DELETE 405, an unknown method with an id the JSON-RPC error -32601, a notification or a response 202.
    std::size_t count(std::string_view rpc_method) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}
