#include "support_hub/hub_fixture.h"

#include "support/test_support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/pem.h>

namespace kestrin::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string hex_of(unsigned char const* bytes, std::size_t size)
{
    std::string text;
    for (std::size_t index = 0; index < size; ++index)
        text += fmt::format("{:02x}", bytes[index]);
    return text;
}

std::string bytes_of_hex(std::string const& hex)
{
    std::string bytes;
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(index, 2), nullptr, 16)));
    return bytes;
}

template<typename Stream>
HttpReply read_reply_from(Stream& stream, beast::flat_buffer& buffer)
{
    http::response<http::string_body> response;
    beast::error_code error;
    http::read(stream, buffer, response, error);
    if (error)
        return {};
    return HttpReply { static_cast<int>(response.result_int()), response.body(),
        std::string(response[http::field::content_type]), response.keep_alive() };
}

}

FakeDaemon::FakeDaemon()
    : m_acceptor(m_context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0))
{
    m_settings.key = default_key();
    m_port = m_acceptor.local_endpoint().port();
    asio::co_spawn(m_context, [this]() -> asio::awaitable<void> {
        while (true) {
            auto [error, socket] = co_await m_acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return;
            {
                std::lock_guard lock(m_mutex);
                ++m_settings.connections;
            }
            // Kept open between requests like the real daemon does; stop() closes it.
            auto shared = std::make_shared<tcp::socket>(std::move(socket));
            std::erase_if(m_sockets, [](auto const& held) { return held.expired(); });
            m_sockets.push_back(shared);
            asio::co_spawn(m_context, [this, shared]() -> asio::awaitable<void> {
                auto& socket = *shared;
                beast::flat_buffer buffer;
                while (true) {
                    http::request<http::string_body> request;
                    auto [read_error, bytes] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
                    if (read_error)
                        co_return;
                    Settings settings;
                    {
                        std::lock_guard lock(m_mutex);
                        ++m_settings.requests;
                        settings = m_settings;
                    }
                    if (settings.delay.count() > 0) {
                        asio::steady_timer timer(m_context, settings.delay);
                        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                    }
                    http::response<http::string_body> response(http::status::ok, 11);
                    bool const right_request = request.method() == http::verb::post && request.target() == "/daemon/devices/desktop-mcp-key";
                    if (!right_request) {
                        response.result(http::status::not_found);
                    } else if (settings.require_header && request["X-Kestrin-Native"] != "desktop-mcp") {
                        response.result(http::status::forbidden);
                    } else {
                        response.result(static_cast<unsigned>(settings.status));
                        shared::json::Json body = shared::json::Json::object();
                        if (settings.key)
                            body["key"] = *settings.key;
                        response.set(http::field::content_type, "application/json");
                        response.body() = body.dump();
                    }
                    response.keep_alive(request.keep_alive());
                    response.prepare_payload();
                    auto [write_error, written] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
                    if (write_error || !request.keep_alive()) {
                        beast::error_code ignored;
                        socket.shutdown(tcp::socket::shutdown_both, ignored);
                        co_return;
                    }
                }
            }, asio::detached);
        }
    }, asio::detached);
    m_thread = std::thread([this] { m_context.run(); });
}

FakeDaemon::~FakeDaemon()
{
    m_context.stop();
    if (m_thread.joinable())
        m_thread.join();
}

void FakeDaemon::set_key(std::optional<std::string> key)
{
    std::lock_guard lock(m_mutex);
    m_settings.key = std::move(key);
}

void FakeDaemon::set_status(int status)
{
    std::lock_guard lock(m_mutex);
    m_settings.status = status;
}

void FakeDaemon::set_delay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_settings.delay = delay;
}

void FakeDaemon::set_require_native_header(bool required)
{
    std::lock_guard lock(m_mutex);
    m_settings.require_header = required;
}

void FakeDaemon::stop()
{
    asio::post(m_context, [this] {
        beast::error_code ignored;
        m_acceptor.close(ignored);
        for (auto const& held : m_sockets) {
            if (auto socket = held.lock())
                socket->close(ignored);
        }
        m_sockets.clear();
    });
    // Wait until the port is really closed, so that the next request is refused.
    EXPECT_TRUE(eventually([&] {
        asio::io_context context;
        tcp::socket probe(context);
        beast::error_code error;
        probe.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), m_port), error);
        return static_cast<bool>(error);
    })) << "the fake daemon's port stayed open";
}

int FakeDaemon::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_settings.requests;
}

int FakeDaemon::connections() const
{
    std::lock_guard lock(m_mutex);
    return m_settings.connections;
}

std::string const& FakeDaemon::default_key()
{
    static std::string const key = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";
    return key;
}

HttpReply plain_request(std::uint16_t port, std::string const& method, std::string const& target, std::string const& body)
{
    asio::io_context context;
    tcp::socket socket(context);
    beast::error_code error;
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error);
    if (error)
        return {};
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.body() = body;
    request.prepare_payload();
    http::write(socket, request, error);
    if (error)
        return {};
    beast::flat_buffer buffer;
    return read_reply_from(socket, buffer);
}

CertificateReply fetch_certificate(std::uint16_t port, std::string const& nonce_hex)
{
    auto reply = plain_request(port, "POST", "/desktop-mcp/v1/certificate", shared::json::Json { { "nonce", nonce_hex } }.dump());
    CertificateReply result { reply.status, {}, {} };
    if (reply.status != 200)
        return result;
    auto parsed = shared::json::Json::parse(reply.body, nullptr, false);
    if (parsed.is_object() && parsed["certificate"].is_string() && parsed["proof"].is_string()) {
        result.certificate = parsed["certificate"];
        result.proof = parsed["proof"];
    }
    return result;
}

std::string robot_proof(std::string const& key_hex, std::string const& nonce_hex, std::string const& certificate)
{
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(certificate.data(), certificate.size(), digest, &length, EVP_sha256(), nullptr);
    std::string message = "lumivox-desktop-mcp-cert-v1";
    message.push_back('\0');
    message += bytes_of_hex(nonce_hex);
    message.append(reinterpret_cast<char const*>(digest), sizeof digest);
    auto const key = bytes_of_hex(key_hex);
    unsigned char proof[32];
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(message.data()),
        message.size(), proof, &length);
    return hex_of(proof, sizeof proof);
}

RobotClient::RobotClient(std::uint16_t port, std::string const& ca_pem, TlsOptions options)
    : m_tls(asio::ssl::context::tls_client)
{
    beast::error_code error;
    m_tls.add_certificate_authority(asio::buffer(ca_pem), error);
    if (error)
        return;
    m_tls.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX* native = m_tls.native_handle();
    if (options.min_version)
        SSL_CTX_set_min_proto_version(native, options.min_version);
    if (options.max_version) {
        // Old versions need the lowest security level to be offered at all.
        SSL_CTX_set_security_level(native, 0);
        SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
        SSL_CTX_set_max_proto_version(native, options.max_version);
    }
    m_stream = std::make_unique<asio::ssl::stream<tcp::socket>>(m_context, m_tls);
    auto& socket = m_stream->next_layer();
    socket.open(tcp::v4(), error);
    if (!error)
        socket.bind(tcp::endpoint(asio::ip::make_address_v4(options.bind_address), 0), error);
    if (!error)
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error);
    if (error)
        return;
    SSL_set_tlsext_host_name(m_stream->native_handle(), options.server_name.c_str());
    m_stream->set_verify_callback(asio::ssl::host_name_verification(options.server_name));
    m_stream->handshake(asio::ssl::stream_base::client, error);
    m_connected = !error;
}

RobotClient::~RobotClient() = default;

int RobotClient::peer_certificate_count() const
{
    auto* chain = SSL_get_peer_cert_chain(m_stream->native_handle());
    return chain ? sk_X509_num(chain) : 0;
}

std::string RobotClient::peer_certificate_pem() const
{
    X509* leaf = SSL_get1_peer_certificate(m_stream->native_handle());
    if (!leaf)
        return {};
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, leaf);
    char* data = nullptr;
    auto const length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    X509_free(leaf);
    return pem;
}

HttpReply RobotClient::post(std::string const& target, std::string const& body, std::string const& authorization)
{
    http::request<http::string_body> request(http::verb::post, target, 11);
    request.set(http::field::host, "lumivox-desktop.local");
    if (!authorization.empty())
        request.set(http::field::authorization, authorization);
    request.set(http::field::content_type, "application/json");
    request.keep_alive(true);
    request.body() = body;
    request.prepare_payload();
    beast::error_code error;
    http::write(*m_stream, request, error);
    if (error)
        return {};
    return read_reply();
}

HttpReply RobotClient::rpc(shared::json::Json const& request, std::string const& key_hex)
{
    return post("/desktop-mcp/v1/rpc", request.dump(), "Bearer " + key_hex);
}

bool RobotClient::send_raw(std::string const& bytes)
{
    beast::error_code error;
    asio::write(*m_stream, asio::buffer(bytes), error);
    return !error;
}

HttpReply RobotClient::read_reply()
{
    return read_reply_from(*m_stream, m_buffer);
}

bool RobotClient::closed_by_server(std::chrono::milliseconds limit)
{
    // A read that ends the stream, or fails, within the limit; data counts as still open.
    bool closed = false;
    bool done = false;
    char byte = 0;
    m_stream->async_read_some(asio::buffer(&byte, 1), [&](beast::error_code error, std::size_t bytes) {
        closed = error || bytes == 0;
        done = true;
    });
    m_context.restart();
    m_context.run_for(limit);
    bool const finished = done;
    if (!finished) {
        beast::error_code ignored;
        m_stream->next_layer().cancel(ignored);
        m_context.restart();
        m_context.run();
    }
    return finished && closed;
}

bool closed_without_a_byte(std::uint16_t port, std::string const& bind_address, std::chrono::milliseconds limit)
{
    asio::io_context context;
    tcp::socket socket(context);
    beast::error_code error;
    socket.open(tcp::v4(), error);
    socket.bind(tcp::endpoint(asio::ip::make_address_v4(bind_address), 0), error);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error);
    if (error)
        return false;
    // Ask for something, so that a server that would answer does.
    asio::write(socket, asio::buffer(std::string("POST /desktop-mcp/v1/certificate HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")), error);
    bool closed = false;
    bool done = false;
    char byte = 0;
    socket.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code read_error, std::size_t bytes) {
        closed = (read_error == asio::error::eof || read_error == asio::error::connection_reset) && bytes == 0;
        done = true;
    });
    context.run_for(limit);
    return done && closed;
}

}
