#pragma once
// The scripted HTTP server tests/fixtures/http_server.py on 127.0.0.1, started for one test and killed when
// the object goes. Its routes are described in the script.

#include "shared/error.h"
#include "shared/json.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shared::process {
class Child;
struct Command;
}

namespace kestrin::testing {

// A fixture server started from `command`, and the port it printed as its first line of standard output
// (within 10 s); its standard error is copied to ours with `name` in front.
struct AnnouncedServer {
    std::unique_ptr<shared::process::Child> child;
    std::uint16_t port { 0 };
};
ErrorOr<AnnouncedServer> start_announcing_server(shared::process::Command command, std::string_view name);

// A loopback port that nothing listens on (it was free a moment ago), for refused connections.
std::uint16_t closed_loopback_port();

// A loopback port kept for a server that a test starts later: bound with SO_REUSEADDR and never listening, so
// that no bind of port 0 elsewhere on the machine is given it meanwhile (tests run side by side), while a server
// that binds it with SO_REUSEADDR still can. Connecting to it is refused until that server listens.
class ReservedLoopbackPort {
public:
    ReservedLoopbackPort();
    ~ReservedLoopbackPort();
    ReservedLoopbackPort(ReservedLoopbackPort const&) = delete;
    ReservedLoopbackPort& operator=(ReservedLoopbackPort const&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    int m_socket { -1 };
    std::uint16_t m_port { 0 };
};

// A loopback listener that never takes a connection: its queue is full, so the handshake of every further
// connection goes unanswered and connecting to it waits as for an unreachable host.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(FullListener const&) = delete;
    FullListener& operator=(FullListener const&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    int m_listener { -1 };
    int m_filler { -1 };
    std::uint16_t m_port { 0 };
};

class HttpFixture {
public:
    // Starts the server with `routes` (a JSON object, target → route) and waits up to 10 s for its port.
    // With `tls_directory` it serves HTTPS with a certificate it makes there, which also names `tls_names`.
    static ErrorOr<std::unique_ptr<HttpFixture>> start(shared::json::Json const& routes,
        std::optional<std::filesystem::path> tls_directory = {}, std::vector<std::string> const& tls_names = {});
    ~HttpFixture();
    HttpFixture(HttpFixture const&) = delete;
    HttpFixture& operator=(HttpFixture const&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" ("https" with TLS) followed by `path`.
    std::string url(std::string_view path) const;
    // The certificate to trust when serving TLS.
    std::filesystem::path ca_file() const;
    // The targets of the requests served so far, in order.
    ErrorOr<std::vector<std::string>> request_log() const;

private:
    HttpFixture() = default;
    std::unique_ptr<shared::process::Child> m_child;
    std::uint16_t m_port { 0 };
    std::optional<std::filesystem::path> m_tls_directory;
};

// A test suite that shares one server among its tests: derive as `class T : public HttpServerSuite<T>` and
// give `static shared::json::Json routes()`.
template<typename Suite>
class HttpServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto started = HttpFixture::start(Suite::routes());
        ASSERT_TRUE(started.has_value()) << started.error().message;
        s_server = std::move(*started);
    }
    static void TearDownTestSuite() { s_server.reset(); }
    static HttpFixture& server() { return *s_server; }

private:
    static inline std::unique_ptr<HttpFixture> s_server;
};

}
