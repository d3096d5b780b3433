#include "modules/local_mcp/lan/lan_transport.h"

#include "shared/openssl.h"
#include "shared/socket.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrin::modules::local_mcp::lan {

namespace {

using namespace asio::experimental::awaitable_operators;
using shared::async::Task;
using shared::async::Timer;
using shared::async::use_tuple;
using shared::json::Json;
namespace ssl = asio::ssl;
namespace beast = boost::beast;

constexpr char kIdentityError[] = "Could not generate the local MCP TLS identity";

using shared::openssl::Certificate;
using shared::openssl::Key;

bool add_extension(X509* certificate, X509* issuer, int nid, char const* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    bool const added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for `key` named `common_name`, valid 1975 to 4096, with a random serial; not yet signed.
Certificate new_certificate(EVP_PKEY* key, char const* common_name)
{
    Certificate certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), 2) != 1)
        return nullptr;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return nullptr;
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    bool const serial_set = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    if (!serial_set)
        return nullptr;
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(certificate.get()), "19750101000000Z") != 1
        || ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate.get()), "40960101000000Z") != 1)
        return nullptr;
    X509_NAME* name = X509_get_subject_name(certificate.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<unsigned char const*>(common_name), -1, -1, 0) != 1)
        return nullptr;
    if (X509_set_pubkey(certificate.get(), key) != 1)
        return nullptr;
    return certificate;
}

struct Identity {
    Key ca_key;
    Certificate ca;
    Key leaf_key;
    Certificate leaf;
};

std::optional<Identity> make_identity()
{
    Identity identity;
    identity.ca_key.reset(EVP_EC_gen("P-256"));
    identity.leaf_key.reset(EVP_EC_gen("P-256"));
    if (!identity.ca_key || !identity.leaf_key)
        return std::nullopt;

    identity.ca = new_certificate(identity.ca_key.get(), kCaCommonName);
    if (!identity.ca || X509_set_issuer_name(identity.ca.get(), X509_get_subject_name(identity.ca.get())) != 1)
        return std::nullopt;
    X509* ca = identity.ca.get();
    if (!add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE,pathlen:0")
        || !add_extension(ca, ca, NID_key_usage, "critical,keyCertSign")
        || !add_extension(ca, ca, NID_subject_key_identifier, "hash")
        || X509_sign(ca, identity.ca_key.get(), EVP_sha256()) == 0)
        return std::nullopt;

    identity.leaf = new_certificate(identity.leaf_key.get(), kLocalHostName);
    if (!identity.leaf || X509_set_issuer_name(identity.leaf.get(), X509_get_subject_name(ca)) != 1)
        return std::nullopt;
    X509* leaf = identity.leaf.get();
    auto const alternative_name = std::string("DNS:") + kLocalHostName;
    if (!add_extension(leaf, ca, NID_subject_alt_name, alternative_name.c_str())
        || !add_extension(leaf, ca, NID_ext_key_usage, "serverAuth")
        || !add_extension(leaf, ca, NID_key_usage, "critical,digitalSignature")
        || !add_extension(leaf, ca, NID_authority_key_identifier, "keyid")
        || X509_sign(leaf, identity.ca_key.get(), EVP_sha256()) == 0)
        return std::nullopt;
    return identity;
}

std::optional<std::string> pem_of(X509* certificate)
{
    shared::openssl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return std::nullopt;
    return shared::openssl::memory_text(bio.get());
}

// A byte stream over the TCP socket that drops the connection once no read or write has moved a byte for the
// idle time-out. The deadline is one value moved on each transfer; one timer watches it.
class IdleTimeoutStream {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    explicit IdleTimeoutStream(tcp::socket socket)
        : m_state(std::make_shared<State>(std::move(socket)))
    {
    }

    executor_type get_executor() { return m_state->socket.get_executor(); }
    lowest_layer_type& lowest_layer() { return m_state->socket.lowest_layer(); }

    // Starts the watch with the deadline now plus `timeout`.
    void start(std::chrono::milliseconds timeout)
    {
        m_state->timeout = timeout;
        m_state->armed = true;
        reset_timer();
        asio::co_spawn(m_state->socket.get_executor(), watch(m_state), asio::detached);
    }
    void reset_timer()
    {
        if (m_state->armed)
            m_state->deadline = std::chrono::steady_clock::now() + m_state->timeout;
    }
    void close()
    {
        m_state->closed = true;
        m_state->timer.cancel();
        boost::system::error_code ignored;
        m_state->socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_state->socket.close(ignored);
    }

    template<typename Buffers, typename Token>
    auto async_read_some(Buffers const& buffers, Token&& token)
    {
        return forward(token, [buffers](tcp::socket& socket, auto handler) { socket.async_read_some(buffers, std::move(handler)); });
    }
    template<typename Buffers, typename Token>
    auto async_write_some(Buffers const& buffers, Token&& token)
    {
        return forward(token, [buffers](tcp::socket& socket, auto handler) { socket.async_write_some(buffers, std::move(handler)); });
    }

private:
    struct State {
        explicit State(tcp::socket socket_)
            : socket(std::move(socket_))
            , timer(socket.get_executor())
        {
        }
        tcp::socket socket;
        Timer timer;
        std::chrono::milliseconds timeout { 0 };
        std::chrono::steady_clock::time_point deadline;
        bool armed { false };
        bool closed { false };
    };

    static Task<void> watch(std::shared_ptr<State> state)
    {
        while (!state->closed) {
            state->timer.expires_at(state->deadline);
            auto [error] = co_await state->timer.async_wait();
            if (state->closed)
                co_return;
            if (!error && std::chrono::steady_clock::now() >= state->deadline) {
                boost::system::error_code ignored;
                state->socket.close(ignored);
                co_return;
            }
        }
    }

    // Runs `start` on the socket with a handler that moves the deadline after a transfer, keeping the
    // caller's executor and cancellation slot.
    template<typename Token, typename Start>
    auto forward(Token& token, Start start)
    {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, start](auto handler) mutable {
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto executor = asio::get_associated_executor(handler, m_state->socket.get_executor());
                auto state = m_state;
                start(m_state->socket,
                    asio::bind_cancellation_slot(slot,
                        asio::bind_executor(executor, [state, handler = std::move(handler)](boost::system::error_code error, std::size_t bytes) mutable {
                            if (bytes > 0 && state->armed)
                                state->deadline = std::chrono::steady_clock::now() + state->timeout;
                            std::move(handler)(error, bytes);
                        })));
            },
            token);
    }

    std::shared_ptr<State> m_state;
};

struct ConnectionFlags {
    bool busy { false };
    bool closing { false };
};

struct LoopSettings {
    bool keep_alive { false };
    std::optional<std::chrono::milliseconds> header_limit;
};

using HeadParser = http::request_parser<http::empty_body>;

template<typename Stream>
Task<std::variant<std::string, http::status>> read_body_of(Stream& stream, beast::flat_buffer& buffer,
    std::shared_ptr<HeadParser> head, std::shared_ptr<bool> body_done, std::size_t limit)
{
    if (*body_done)
        co_return std::string();
    // The head was read by another parser, whose limit was the one checked against the declared length.
    if (auto declared = head->content_length(); declared && *declared > limit)
        co_return http::status::payload_too_large;
    http::request_parser<http::string_body> parser(std::move(*head));
    parser.body_limit(limit);
    parser.eager(true);
    // What the buffer already holds is parsed at once: even an immediate read would hand the coroutine to
    // another thread.
    boost::system::error_code error;
    while (!parser.is_done() && buffer.size() > 0) {
        auto const used = parser.put(buffer.data(), error);
        buffer.consume(used);
        if (error == http::error::need_more)
            error = {};
        if (error || used == 0)
            break;
    }
    if (!error && !parser.is_done())
        std::tie(error, std::ignore) = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (error == http::error::body_limit)
        co_return http::status::payload_too_large;
    if (error)
        co_return http::status::bad_request;
    *body_done = true;
    co_return std::move(parser.get().body());
}

template<typename Stream>
Task<void> http_loop(Stream& stream, Handler handler, LoopSettings settings, std::shared_ptr<ConnectionFlags> flags)
{
    auto executor = co_await asio::this_coro::executor;
    beast::flat_buffer buffer(kReadBufferBytes);
    while (!flags->closing) {
        auto head = std::make_shared<HeadParser>();
        boost::system::error_code error;
        if (settings.header_limit) {
            Timer timer(executor, *settings.header_limit);
            auto outcome = co_await (http::async_read_header(stream, buffer, *head, use_tuple) || timer.async_wait());
            if (outcome.index() == 1)
                co_return;
            error = std::get<0>(std::get<0>(outcome));
        } else {
            auto [read_error, bytes] = co_await http::async_read_header(stream, buffer, *head, use_tuple);
            error = read_error;
        }
        if (error)
            co_return;
        flags->busy = true;
        auto const& message = head->get();
        bool const wants_keep_alive = message.keep_alive();
        auto body_done = std::make_shared<bool>(head->is_done());
        IncomingRequest request;
        request.method = message.method();
        request.target = std::string(message.target());
        request.headers = static_cast<http::fields const&>(message);
        request.read_body = [&stream, &buffer, head, body_done](std::size_t limit) {
            return read_body_of(stream, buffer, head, body_done, limit);
        };
        auto response = co_await handler(request);
        bool const keep_alive = settings.keep_alive && wants_keep_alive && !flags->closing && *body_done;
        response.keep_alive(keep_alive);
        response.prepare_payload();
        auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
        flags->busy = false;
        if (write_error || !keep_alive)
            co_return;
    }
}

// After a change: let a request in progress finish within the grace period, then give up on it.
Task<void> close_on_change(ChangeSubscription changes, std::shared_ptr<ConnectionFlags> flags, std::chrono::milliseconds grace)
{
    co_await wait_for_change(std::move(changes));
    flags->closing = true;
    if (!flags->busy)
        co_return;
    Timer timer(co_await asio::this_coro::executor, grace);
    co_await timer.async_wait();
}

Task<void> wait_forever()
{
    Timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    auto [error] = co_await timer.async_wait();
    throw boost::system::system_error(error ? error : asio::error::operation_aborted);
}

}

ErrorOr<TlsIdentity> tls_identity()
{
    auto identity = make_identity();
    if (!identity)
        return Error::from_message(kIdentityError);
    auto pem = pem_of(identity->ca.get());
    if (!pem)
        return Error::from_message(kIdentityError);

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
        return Error::from_message("Could not configure local MCP TLS versions");
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_use_certificate(native, identity->leaf.get()) != 1 || SSL_CTX_use_PrivateKey(native, identity->leaf_key.get()) != 1
        || SSL_CTX_check_private_key(native) != 1)
        return Error::from_message("Could not configure local MCP TLS identity");
    return TlsIdentity { std::move(*pem), std::move(context) };
}

bool is_lan(asio::ip::address const& address)
{
    if (!address.is_v4())
        return false;
    auto const bytes = address.to_v4().to_bytes();
    return bytes[0] == 127 || bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xF0) == 16)
        || (bytes[0] == 192 && bytes[1] == 168) || (bytes[0] == 169 && bytes[1] == 254);
}

std::optional<std::array<std::uint8_t, 32>> decode_hex(std::string_view text)
{
    if (text.size() != 64)
        return std::nullopt;
    auto digit = [](char character) -> int {
        if (character >= '0' && character <= '9')
            return character - '0';
        if (character >= 'a' && character <= 'f')
            return character - 'a' + 10;
        return -1;
    };
    std::array<std::uint8_t, 32> bytes {};
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        int const high = digit(text[2 * index]);
        int const low = digit(text[2 * index + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[index] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

Response status_response(http::status status)
{
    Response response(status, 11);
    return response;
}

Response json_response(Json const& value)
{
    auto text = shared::json::dump_compact(value);
    if (text.size() > kJsonResponseLimit)
        return status_response(http::status::payload_too_large);
    Response response(http::status::ok, 11);
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(text);
    return response;
}

std::string_view IncomingRequest::path() const
{
    std::string_view const view = target;
    return view.substr(0, view.find('?'));
}

Task<std::variant<Json, http::status>> read_json_body(IncomingRequest& request, std::size_t limit)
{
    auto body = co_await request.read_body(limit);
    if (auto* status = std::get_if<http::status>(&body))
        co_return *status;
    auto parsed = shared::json::parse(std::get<std::string>(body));
    if (!parsed)
        co_return http::status::bad_request;
    co_return std::move(*parsed);
}

Task<void> wait_for_change(ChangeSubscription changes)
{
    if (changes && co_await changes->changed())
        co_return;
    co_await wait_forever();
}

Task<void> serve_connection(tcp::socket socket, ListenerKind kind, Timing timing)
{
    auto executor = co_await asio::this_coro::executor;
    auto flags = std::make_shared<ConnectionFlags>();
    if (auto* certificate = std::get_if<CertificateListener>(&kind)) {
        Timer lifetime(executor, timing.certificate_lifetime);
        co_await (http_loop(socket, certificate->handler, LoopSettings { false, timing.header_limit }, flags) || lifetime.async_wait());
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
    }

    auto& rpc = std::get<RpcListener>(kind);
    // Only changes after this point close the connection.
    auto changes = rpc.changes;
    if (changes && changes->has_changed())
        co_await changes->changed();
    ssl::stream<IdleTimeoutStream> tls(IdleTimeoutStream(std::move(socket)), *rpc.tls);
    Timer handshake_limit(executor, timing.handshake_limit);
    auto handshake = co_await (tls.async_handshake(ssl::stream_base::server, use_tuple) || handshake_limit.async_wait());
    if (handshake.index() != 0 || std::get<0>(std::get<0>(handshake))) {
        tls.next_layer().close();
        co_return;
    }
    tls.next_layer().start(timing.idle_timeout);
    try {
        co_await (http_loop(tls, rpc.handler, LoopSettings { true, std::nullopt }, flags)
            || close_on_change(std::move(changes), flags, timing.graceful_close));
    } catch (std::exception const&) {
        // The connection ends either way.
    }
    tls.next_layer().close();
}

Task<void> accept_loop(tcp::acceptor acceptor, ListenerKind kind, Timing timing, PeerFilter filter)
{
    auto active = std::make_shared<std::atomic<std::size_t>>(0);
    while (true) {
        // Each connection runs on its own strand: its reads, writes, timers and change wait never overlap.
        asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
        auto [error, socket] = co_await shared::socket::accept(acceptor, strand);
        auto const cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            co_return;
        if (error) {
            Timer pause(acceptor.get_executor(), timing.accept_backoff);
            co_await pause.async_wait();
            continue;
        }
        boost::system::error_code peer_error;
        auto const peer = socket.remote_endpoint(peer_error);
        if (peer_error || active->load() >= kConnectionLimit || !filter(peer.address())) {
            socket.close(peer_error);
            continue;
        }
        active->fetch_add(1);
        asio::co_spawn(strand, serve_connection(std::move(socket), kind, timing), [active](std::exception_ptr) { active->fetch_sub(1); });
    }
}

}
