#pragma once
// Peers of the tool hub for tests. FakeDaemon answers the hub-key request on 127.0.0.1 (port 0) the way the
// runtime daemon does, with a key, status, delay and header check that a test may change between requests.
// RobotClient plays the robot: it fetches the CA with a nonce, checks the proof with its own HMAC, and speaks
// JSON-RPC over one kept-alive TLS connection that checks the server name.

#include "shared/json.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrin::testing {

class FakeDaemon {
public:
    FakeDaemon();
    ~FakeDaemon();
    FakeDaemon(FakeDaemon const&) = delete;
    FakeDaemon& operator=(FakeDaemon const&) = delete;

    std::uint16_t port() const { return m_port; }

    // The reply's "key" member (64 hexadecimal digits by default); nothing leaves the member out.
    void set_key(std::optional<std::string>);
    void set_status(int);
    void set_delay(std::chrono::milliseconds);
    // Requests without "X-Kestrin-Native: desktop-mcp" get 403 while set (the default).
    void set_require_native_header(bool);
    // Stops listening; later requests are refused.
    void stop();

    int requests() const;
    // Connections accepted so far.
    int connections() const;
    // The hub key the daemon hands out by default, as 64 lower-case digits.
    static std::string const& default_key();

private:
    void serve();
    struct Settings {
        std::optional<std::string> key;
        int status { 200 };
        std::chrono::milliseconds delay { 0 };
        bool require_header { true };
        int requests { 0 };
        int connections { 0 };
    };
    mutable std::mutex m_mutex;
    Settings m_settings;
    boost::asio::io_context m_context;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::uint16_t m_port { 0 };
    // Open connections; touched only on the daemon's thread.
    std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> m_sockets;
    std::thread m_thread;
};

struct HttpReply {
    int status { 0 };
    std::string body;
    std::string content_type;
    bool keep_alive { false };
};

// Sends one HTTP/1.1 request on a new plain connection to 127.0.0.1:`port` and reads the reply; status 0 when
// the connection ended without one.
HttpReply plain_request(std::uint16_t port, std::string const& method, std::string const& target, std::string const& body);

struct CertificateReply {
    int status { 0 };
    std::string certificate;
    std::string proof;
};
CertificateReply fetch_certificate(std::uint16_t port, std::string const& nonce_hex);
// The proof as the robot computes it, with OpenSSL's one-shot HMAC; 64 lower-case digits.
std::string robot_proof(std::string const& key_hex, std::string const& nonce_hex, std::string const& certificate);

struct TlsOptions {
    int min_version { 0 }; // 0: the library's defaults
    int max_version { 0 };
    std::string server_name { "lumivox-desktop.local" };
    std::string bind_address { "127.0.0.1" };
};

// One TLS connection to the tool-call listener that trusts only `ca_pem` and checks the server name.
class RobotClient {
public:
    RobotClient(std::uint16_t port, std::string const& ca_pem, TlsOptions = {});
    ~RobotClient();

    // Whether the handshake succeeded.
    bool connected() const { return m_connected; }
    // The number of certificates the server sent.
    int peer_certificate_count() const;
    // The leaf as the server sent it, in PEM.
    std::string peer_certificate_pem() const;

    // POSTs `body` to `target` with `authorization` (none when empty) on this connection.
    HttpReply post(std::string const& target, std::string const& body, std::string const& authorization);
    // A JSON-RPC request with the key as bearer credential.
    HttpReply rpc(shared::json::Json const& request, std::string const& key_hex);
    // Sends only the start of a request, to be busy on the server side.
    bool send_raw(std::string const& bytes);
    // Reads one reply (after send_raw).
    HttpReply read_reply();
    // Whether the server has closed the connection: waits up to `limit` for the end of the stream.
    bool closed_by_server(std::chrono::milliseconds limit);

private:
    boost::asio::io_context m_context;
    boost::asio::ssl::context m_tls;
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> m_stream;
    boost::beast::flat_buffer m_buffer;
    bool m_connected { false };
};

// Whether the server closed a plain connection to `port` from `bind_address` without sending a byte.
bool closed_without_a_byte(std::uint16_t port, std::string const& bind_address = "127.0.0.1",
    std::chrono::milliseconds limit = std::chrono::seconds(5));

}
