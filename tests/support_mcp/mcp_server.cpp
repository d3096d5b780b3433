#include "support_mcp/mcp_server.h"

#include "shared/http.h"
#include "shared/openssl.h"
#include "support/test_support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <random>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <thread>

namespace kestrin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using shared::json::Json;

McpReply McpReply::result(Json id, Json result)
{
    Json message = { { "jsonrpc", "2.0" }, { "id", std::move(id) }, { "result", std::move(result) } };
    return McpReply { .body = shared::json::dump_compact(message) };
}

McpReply McpReply::error(Json id, int code, std::string message)
{
    Json answer = { { "jsonrpc", "2.0" }, { "id", std::move(id) }, { "error", { { "code", code }, { "message", std::move(message) } } } };
    return McpReply { .body = shared::json::dump_compact(answer) };
}

McpReply McpReply::event_stream(std::string body)
{
    return McpReply { .content_type = "text/event-stream", .body = "data: " + body + "\n\n" };
}

McpReply& McpReply::cut_every_byte()
{
    cuts.clear();
    for (std::size_t offset = 1; offset < body.size(); ++offset)
        cuts.push_back(offset);
    return *this;
}

namespace {

bool looks_like_address(std::string const& name)
{
    boost::system::error_code failed;
    asio::ip::make_address(name, failed);
    return !failed;
}

// A self-signed P-256 certificate that is its own CA, naming 127.0.0.1, localhost and `names`; PEM of the
// certificate and of its key.
std::pair<std::string, std::string> make_certificate(std::vector<std::string> const& names)
{
    shared::openssl::Key key(EVP_EC_gen("P-256"));
    shared::openssl::Certificate certificate(X509_new());
    if (!key || !certificate)
        throw std::runtime_error("could not make a test certificate");
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), static_cast<long>(std::random_device {}() & 0x7FFFFFFF));
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), subject);
    X509_set_pubkey(certificate.get(), key.get());

    std::string alternative_names = "IP:127.0.0.1,DNS:localhost";
    for (auto const& name : names)
        alternative_names += (looks_like_address(name) ? ",IP:" : ",DNS:") + name;
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    for (auto const& [nid, value] : { std::pair<int, std::string> { NID_basic_constraints, "critical,CA:TRUE" },
             { NID_subject_alt_name, alternative_names } }) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (!extension)
            throw std::runtime_error("could not make a test certificate");
        X509_add_ext(certificate.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("could not sign a test certificate");

    shared::openssl::Bio certificate_pem(BIO_new(BIO_s_mem()));
    shared::openssl::Bio key_pem(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certificate_pem.get(), certificate.get());
    PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return { shared::openssl::memory_text(certificate_pem.get()), shared::openssl::memory_text(key_pem.get()) };
}

std::optional<std::string> field(beast::http::request<beast::http::string_body> const& request, std::string_view name)
{
    auto found = request.find(beast::string_view(name.data(), name.size()));
    if (found == request.end())
        return std::nullopt;
    return std::string(found->value());
}

// A JSON-RPC response: an object with an id and a result or an error, and no method.
bool is_response(Json const& message)
{
    return message.is_object() && !message.contains("method") && message.contains("id")
        && (message.contains("result") || message.contains("error"));
}

std::string head_text(McpReply const& reply, std::size_t length, bool keep_alive)
{
    std::string head = fmt::format("HTTP/1.1 {}\r\n", shared::http::status_text(reply.status));
    if (!reply.content_type.empty())
        head += fmt::format("Content-Type: {}\r\n", reply.content_type);
    head += fmt::format("Content-Length: {}\r\n", length);
    for (auto const& [name, value] : reply.headers)
        head += fmt::format("{}: {}\r\n", name, value);
    if (!keep_alive)
        head += "Connection: close\r\n";
    return head + "\r\n";
}

}

struct FakeMcpServer::Impl {
    explicit Impl(Options given)
        : options(std::move(given))
    {
    }

    // Guards everything below that a test changes or reads while requests are served.
    mutable std::mutex mutex;
    Options options;
    std::function<Json(std::string const&, Json const&)> call_handler;
    std::map<std::string, std::deque<std::function<McpReply(Json const&)>>, std::less<>> scripts;
    std::chrono::milliseconds delay { 0 };
    std::vector<McpRequest> log;
    std::uint64_t events { 0 };

    std::unique_ptr<TempDir> directory;
    std::filesystem::path ca_file;
    std::optional<ssl::context> tls;
    // Destroyed before the members above: the context's end destroys the connections still open.
    asio::io_context context;
    tcp::acceptor acceptor { context };
    std::uint16_t port { 0 };
    std::thread thread;

    McpReply default_reply(std::string const& rpc_method, Json const& message)
    {
        std::lock_guard lock(mutex);
        auto id = message.is_object() && message.contains("id") ? message.at("id") : Json();
        if (rpc_method == "initialize") {
            auto reply = McpReply::result(id,
                { { "protocolVersion", options.protocol_version },
                    { "capabilities", { { "tools", Json::object() } } },
                    { "serverInfo", { { "name", "fake-mcp" }, { "version", "1.0.0" } } } });
            if (!options.session_id.empty())
                reply.headers.emplace_back("mcp-session-id", options.session_id);
            return reply;
        }
        auto const params = message.is_object() ? message.value("params", Json::object()) : Json::object();
        if (rpc_method == "tools/list") {
            std::size_t start = 0;
            if (auto cursor = params.find("cursor"); cursor != params.end() && cursor->is_string())
                start = std::stoul(cursor->get<std::string>());
            auto const size = options.page_size == 0 ? options.tools.size() : options.page_size;
            auto const end = std::min(options.tools.size(), start + size);
            Json result = { { "tools", Json::array() } };
            for (auto index = start; index < end; ++index)
                result["tools"].push_back(options.tools[index]);
            if (end < options.tools.size())
                result["nextCursor"] = std::to_string(end);
            return McpReply::result(id, std::move(result));
        }
        if (rpc_method == "tools/call") {
            auto const name = params.is_object() ? params.value("name", std::string {}) : std::string {};
            auto const arguments = params.is_object() ? params.value("arguments", Json::object()) : Json::object();
            if (call_handler)
                return McpReply::result(id, call_handler(name, arguments));
            auto text = name + " " + shared::json::dump_compact(arguments);
            return McpReply::result(id, { { "content", Json::array({ { { "type", "text" }, { "text", std::move(text) } } }) } });
        }
        if (rpc_method == "response" || !message.is_object() || !message.contains("id"))
            return McpReply { .status = 202, .content_type = "" };
        return McpReply::error(id, -32601, "Method not found");
    }

    // Logs the request and picks its reply: a script, else the default answer.
    McpReply reply_to(beast::http::request<beast::http::string_body> const& request)
    {
        McpRequest logged {
            .method = std::string(request.method_string()),
            .target = std::string(request.target()),
            .authorization = field(request, "Authorization"),
            .session_id = field(request, "mcp-session-id"),
            .protocol_version = field(request, "mcp-protocol-version"),
            .content_type = field(request, "Content-Type"),
            .accept = field(request, "Accept"),
            .body = request.body(),
            .rpc_method = {},
        };
        Json message;
        if (request.method() == beast::http::verb::post) {
            auto parsed = shared::json::parse(request.body());
            if (parsed) {
                message = std::move(*parsed);
                if (message.is_object() && message.contains("method") && message["method"].is_string())
                    logged.rpc_method = message["method"];
                else if (is_response(message))
                    logged.rpc_method = "response";
            }
        }
        auto const key = request.method() == beast::http::verb::delete_ ? std::string("DELETE") : logged.rpc_method;

        std::function<McpReply(Json const&)> script;
        std::chrono::milliseconds delay;
        bool event_stream = false;
        bool priming_event = false;
        {
            std::lock_guard lock(mutex);
            log.push_back(logged);
            delay = this->delay;
            event_stream = options.event_stream;
            priming_event = options.priming_event;
            if (auto found = scripts.find(key); found != scripts.end() && !found->second.empty()) {
                script = std::move(found->second.front());
                found->second.pop_front();
            }
        }
        McpReply reply;
        if (script)
            reply = script(message);
        else if (request.method() == beast::http::verb::delete_)
            reply = McpReply { .content_type = "" };
        else if (request.method() != beast::http::verb::post)
            reply = McpReply { .status = 405, .content_type = "" };
        else if (logged.rpc_method.empty())
            reply = McpReply { .status = 400, .content_type = "" };
        else
            reply = default_reply(logged.rpc_method, message);
        if (!script && event_stream && reply.content_type == "application/json") {
            auto headers = std::move(reply.headers);
            reply = McpReply::event_stream(reply.body);
            reply.headers = std::move(headers);
            if (priming_event)
                reply.body = fmt::format("id: {}\ndata: \n\nevent: message\nid: {}\n{}", next_event_id(), next_event_id(), reply.body);
        }
        reply.delay += delay;
        return reply;
    }

    std::string next_event_id()
    {
        std::lock_guard lock(mutex);
        return fmt::format("{:08x}-event", ++events);
    }

    bool answered(Json const& id) const
    {
        std::lock_guard lock(mutex);
        return std::ranges::any_of(log, [&](McpRequest const& request) {
            if (request.rpc_method != "response")
                return false;
            auto const parsed = shared::json::parse(request.body);
            return parsed && parsed->is_object() && parsed->value("id", Json()) == id;
        });
    }

    // Waits until the client's answer to the request `id` has arrived, for at most a minute.
    asio::awaitable<void> wait_for_answer(Json const& id)
    {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int round = 0; round < 6000 && !answered(id); ++round) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    template<typename Stream>
    asio::awaitable<void> serve(Stream& stream)
    {
        beast::flat_buffer buffer;
        while (true) {
            beast::http::request_parser<beast::http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            auto [read_failed, read] = co_await beast::http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (read_failed)
                co_return;
            auto const& request = parser.get();
            auto reply = reply_to(request);
            bool const keep_alive = request.keep_alive() && !(reply.content_length && *reply.content_length > reply.body.size());
            if (reply.delay.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            auto const head = head_text(reply, reply.content_length.value_or(reply.body.size()), keep_alive);
            auto [head_failed, head_written] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
            if (head_failed)
                co_return;
            std::size_t offset = 0;
            auto cuts = reply.cuts;
            if (reply.hold_at)
                cuts.push_back(*reply.hold_at);
            cuts.push_back(reply.body.size());
            std::ranges::sort(cuts);
            for (auto cut : cuts) {
                cut = std::min(cut, reply.body.size());
                if (cut <= offset)
                    continue;
                if (reply.hold_at && offset == *reply.hold_at)
                    co_await wait_for_answer(reply.hold_for);
                else if (offset > 0 && reply.cut_pause.count() > 0) {
                    asio::steady_timer timer(co_await asio::this_coro::executor, reply.cut_pause);
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                auto [failed, written] = co_await asio::async_write(stream, asio::buffer(reply.body.data() + offset, cut - offset),
                    asio::as_tuple(asio::use_awaitable));
                if (failed)
                    co_return;
                offset = cut;
            }
            if (!keep_alive)
                co_return;
        }
    }

    asio::awaitable<void> connection(tcp::socket socket)
    {
        socket.set_option(tcp::no_delay(true));
        if (!tls) {
            co_await serve(socket);
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        auto [failed] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (failed)
            co_return;
        co_await serve(stream);
        boost::system::error_code ignored;
        stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::awaitable<void> accept_loop()
    {
        while (true) {
            auto [failed, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (failed) {
                if (!acceptor.is_open())
                    co_return;
                continue;
            }
            asio::co_spawn(context, connection(std::move(socket)), asio::detached);
        }
    }
};

FakeMcpServer::FakeMcpServer(Options options)
    : m_impl(std::make_unique<Impl>(std::move(options)))
{
    auto& impl = *m_impl;
    if (impl.options.tls) {
        auto [certificate, key] = make_certificate(impl.options.tls_names);
        impl.directory = std::make_unique<TempDir>();
        impl.ca_file = write_file(*impl.directory / "ca.pem", certificate);
        impl.tls.emplace(ssl::context::tls_server);
        impl.tls->use_certificate_chain(asio::buffer(certificate));
        impl.tls->use_private_key(asio::buffer(key), ssl::context::pem);
    }
    tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();
    impl.port = impl.acceptor.local_endpoint().port();
    asio::co_spawn(impl.context, impl.accept_loop(), asio::detached);
    impl.thread = std::thread([&impl] { impl.context.run(); });
}

FakeMcpServer::FakeMcpServer()
    : FakeMcpServer(Options {})
{
}

FakeMcpServer::~FakeMcpServer()
{
    auto& impl = *m_impl;
    asio::post(impl.context, [&impl] {
        boost::system::error_code ignored;
        impl.acceptor.close(ignored);
        impl.context.stop();
    });
    impl.thread.join();
}

std::uint16_t FakeMcpServer::port() const { return m_impl->port; }

std::string FakeMcpServer::url(std::string_view path) const
{
    return fmt::format("{}://127.0.0.1:{}{}", m_impl->tls ? "https" : "http", m_impl->port, path);
}

std::filesystem::path FakeMcpServer::ca_file() const { return m_impl->ca_file; }

void FakeMcpServer::set_tools(std::vector<Json> tools)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->options.tools = std::move(tools);
}

void FakeMcpServer::set_call_handler(std::function<Json(std::string const&, Json const&)> handler)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->call_handler = std::move(handler);
}

void FakeMcpServer::script(std::string rpc_method, std::function<McpReply(Json const&)> reply)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->scripts[std::move(rpc_method)].push_back(std::move(reply));
}

void FakeMcpServer::set_delay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->delay = delay;
}

void FakeMcpServer::set_protocol_version(std::string version)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->options.protocol_version = std::move(version);
}

void FakeMcpServer::set_session_id(std::string session_id)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->options.session_id = std::move(session_id);
}

void FakeMcpServer::set_page_size(std::size_t size)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->options.page_size = size;
}

std::vector<McpRequest> FakeMcpServer::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

void FakeMcpServer::clear_requests()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->log.clear();
}

std::size_t FakeMcpServer::count(std::string_view rpc_method) const
{
    std::lock_guard lock(m_impl->mutex);
    return static_cast<std::size_t>(std::ranges::count_if(m_impl->log, [&](McpRequest const& request) {
        return rpc_method == "DELETE" ? request.method == "DELETE" : request.rpc_method == rpc_method;
    }));
}

}
