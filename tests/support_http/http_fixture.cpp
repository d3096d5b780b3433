#include "support_http/http_fixture.h"

#include "shared/http.h"
#include "shared/spawn.h"
#include "support/test_support.h"
#include "support/test_command.h"

#include <chrono>
#include <charconv>
#include <future>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrin::testing {

std::uint16_t closed_loopback_port()
{
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(probe);
    return ntohs(address.sin_port);
}

FullListener::FullListener()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A backlog of none still queues one connection; the filler takes that place.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 0) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no loopback listener");
    m_port = ntohs(address.sin_port);
    m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_filler < 0 || ::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot fill the listener's queue");
}

FullListener::~FullListener()
{
    ::close(m_filler);
    ::close(m_listener);
}

ReservedLoopbackPort::ReservedLoopbackPort()
{
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const on = 1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_socket < 0 || ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no loopback port to reserve");
    m_port = ntohs(address.sin_port);
}

ReservedLoopbackPort::~ReservedLoopbackPort() { ::close(m_socket); }

ErrorOr<AnnouncedServer> start_announcing_server(shared::process::Command command, std::string_view name)
{
    auto child = TRY(shared::process::Child::start(command));
    auto first_line = std::make_shared<std::promise<std::string>>();
    auto seen = std::make_shared<std::atomic<bool>>(false);
    child->read_stdout_lines([first_line, seen](std::string_view line) {
        if (!seen->exchange(true))
            first_line->set_value(std::string(line));
    });
    child->read_stderr([prefix = std::string(name)](std::string_view line) { std::cerr << "[" << prefix << "] " << line << '\n'; });

    auto port_line = first_line->get_future();
    auto stop = [&child](std::string message) -> Error {
        child->kill();
        (void)child->wait();
        return Error::from_message(std::move(message));
    };
    if (port_line.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return stop("the " + std::string(name) + " fixture did not print its port");
    auto text = port_line.get();
    std::uint16_t port = 0;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (failure != std::errc {} || port == 0)
        return stop("the " + std::string(name) + " fixture printed no port: " + text);
    return AnnouncedServer { std::move(child), port };
}

ErrorOr<std::unique_ptr<HttpFixture>> HttpFixture::start(shared::json::Json const& routes,
    std::optional<std::filesystem::path> tls_directory, std::vector<std::string> const& tls_names)
{
    auto command = test_command({ "/usr/bin/python3", (fixtures_dir() / "http_server.py").string(), "--routes",
        shared::json::dump_compact(routes) });
    if (tls_directory) {
        std::filesystem::create_directories(*tls_directory);
        command.argv.push_back("--tls");
        command.argv.push_back(tls_directory->string());
        for (auto const& name : tls_names) {
            command.argv.push_back("--tls-name");
            command.argv.push_back(name);
        }
    }
    auto server = TRY(start_announcing_server(std::move(command), "http_server"));
    std::unique_ptr<HttpFixture> fixture(new HttpFixture);
    fixture->m_child = std::move(server.child);
    fixture->m_port = server.port;
    fixture->m_tls_directory = std::move(tls_directory);
    return fixture;
}

HttpFixture::~HttpFixture()
{
    if (!m_child)
        return;
    m_child->kill();
    (void)m_child->wait();
}

std::string HttpFixture::url(std::string_view path) const
{
    return std::string(m_tls_directory ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port)
        + std::string(path);
}

std::filesystem::path HttpFixture::ca_file() const
{
    return m_tls_directory.value_or(std::filesystem::path {}) / "cert.pem";
}

ErrorOr<std::vector<std::string>> HttpFixture::request_log() const
{
    shared::http::ClientOptions options;
    options.proxy = shared::http::Proxy::none();
    if (m_tls_directory)
        options.ca_file = ca_file();
    auto client = TRY(shared::http::Client::build(std::move(options)));
    auto response = TRY(client.fetch({ .url = url("/__log") }));
    auto log = TRY(shared::json::parse(response.body));
    return log.get<std::vector<std::string>>();
}

}
