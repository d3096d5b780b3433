#include "modules/local_mcp/bridge.h"

#include "modules/daemon/service.h"
#include "modules/local_mcp/connection.h"
#include "modules/local_mcp/catalog.h"
#include "modules/local_mcp/state.h"
#include "shared/crypto.h"
#include "shared/log.h"
#include "shared/text.h"
#include "shell/app_handle.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kestrin::modules::local_mcp::bridge {

namespace {

using namespace shared::async::asio::experimental::awaitable_operators;
using lan_transport::IncomingRequest;
using lan_transport::Response;
using lan_transport::status_response;
using shared::async::Task;
using shared::async::Timer;
using shared::async::use_tuple;
using shared::json::Json;
namespace asio = shared::async::asio;
namespace http = lan_transport::http;

constexpr std::uint64_t kKeyReplyLimit = 64 * 1024;

void warn(std::string_view message)
{
    shared::log::debug(kLogComponent, message);
}

std::optional<std::string> read_proc_file(std::filesystem::path const& path)
{
    std::ifstream stream(path);
    if (!stream)
        return std::nullopt;
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view text)
{
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char character : text) {
        int digit = -1;
        if (character >= '0' && character <= '9')
            digit = character - '0';
        else if (character >= 'A' && character <= 'F')
            digit = character - 'A' + 10;
        else if (character >= 'a' && character <= 'f')
            digit = character - 'a' + 10;
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// The words of a /proc/net/tcp line.
std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t index = 0;
    while (index < line.size()) {
        while (index < line.size() && (line[index] == ' ' || line[index] == '\t'))
            ++index;
        auto const start = index;
        while (index < line.size() && line[index] != ' ' && line[index] != '\t')
            ++index;
        if (index > start)
            words.push_back(line.substr(start, index - start));
    }
    return words;
}

// The kernel prints each 32-bit word of an address as the hexadecimal of its value in host order; the same
// words of the addresses we accept are compared the same way.
std::uint32_t host_word(std::array<std::uint8_t, 4> bytes)
{
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data(), sizeof word);
    return word;
}

bool reaches_ipv4_loopback(std::string_view address, bool ipv6)
{
    if (!ipv6) {
        auto const word = parse_hex_u32(address);
        return word && (*word == host_word({ 127, 0, 0, 1 }) || *word == 0);
    }
    if (address.size() != 32)
        return false;
    std::array<std::uint32_t, 4> words {};
    for (std::size_t index = 0; index < 4; ++index) {
        auto const word = parse_hex_u32(address.substr(index * 8, 8));
        if (!word)
            return false;
        words[index] = *word;
    }
    bool const wildcard = words == std::array<std::uint32_t, 4> { 0, 0, 0, 0 };
    bool const mapped_loopback = words[0] == 0 && words[1] == 0 && words[2] == host_word({ 0, 0, 0xFF, 0xFF })
        && words[3] == host_word({ 127, 0, 0, 1 });
    return wildcard || mapped_loopback;
}

// Counts the listening sockets of the table that a connection to 127.0.0.1:`port` can reach; false when one
// of them belongs to another user.
bool table_owned_by(std::string_view table, bool ipv6, std::uint16_t port, uid_t uid, std::size_t& found)
{
    constexpr std::string_view kListen = "0A";
    for (auto line : shared::text::split(table, '\n')) {
        auto const words = words_of(line);
        if (words.size() < 8 || words[3] != kListen)
            continue;
        auto const local = words[1];
        auto const colon = local.rfind(':');
        if (colon == std::string_view::npos)
            continue;
        auto const local_port = parse_hex_u32(local.substr(colon + 1));
        if (!local_port || *local_port != port || !reaches_ipv4_loopback(local.substr(0, colon), ipv6))
            continue;
        ++found;
        auto const owner = shared::env::parse_u64(words[7]);
        if (!owner || *owner != uid)
            return false;
    }
    return true;
}

Json rpc_reply(Json id, char const* member, Json value)
{
    return Json { { "id", std::move(id) }, { "jsonrpc", "2.0" }, { member, std::move(value) } };
}

Json rpc_error(Json id, int code, char const* message)
{
    return rpc_reply(std::move(id), "error", Json { { "code", code }, { "message", message } });
}

// Runs `task` apart from the caller, so that a caller who stops waiting leaves it behind instead of waiting for
// its end; the task is then cancelled.
Task<Json> run_abandonable(Task<Json> task)
{
    using Channel = shared::async::DefaultToken::as_default_on_t<
        asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr, Json)>>;
    struct Shared {
        explicit Shared(asio::any_io_executor executor)
            : strand(asio::make_strand(executor))
            , channel(executor, 1)
        {
        }
        asio::any_io_executor strand;
        asio::cancellation_signal signal;
        Channel channel;
    };
    auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
    // The task and every emission of its signal run on one strand.
    asio::co_spawn(shared->strand, std::move(task),
        asio::bind_cancellation_slot(shared->signal.slot(), [shared](std::exception_ptr failure, Json value) {
            shared->channel.try_send(boost::system::error_code {}, failure, std::move(value));
        }));
    auto [error, failure, value] = co_await shared->channel.async_receive();
    if (error) {
        asio::dispatch(shared->strand, [shared] { shared->signal.emit(asio::cancellation_type::terminal); });
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(value);
}

Task<Json> catalog_result(std::shared_ptr<LocalMcpState> state, std::vector<Connection> const& connections, Json const& body, bool list)
{
    std::optional<std::string> revision;
    {
        auto guard = co_await state->cloud.mutex.lock();
        if (!list) {
            std::optional<std::string_view> confirmed;
            auto params = body.find("params");
            if (params != body.end() && params->is_object()) {
                auto member = params->find("confirmedCatalogVersion");
                if (member != params->end() && member->is_string())
                    confirmed = member->get_ref<std::string const&>();
            }
            state->cloud.value.receipt.observe(confirmed, state->now());
        }
        revision = state->cloud.value.revision;
    }
    auto catalog = commands::current_catalog(connections, revision);
    if (list)
        co_return Json { { "catalogVersion", std::move(catalog.version) }, { "tools", std::move(catalog.tools) } };
    co_return Json { { "catalogVersion", std::move(catalog.version) } };
}

Task<Response> rpc_steps(IncomingRequest& request, std::shared_ptr<HubContext const> hub)
{
    if (request.method != http::verb::post || request.path() != kRpcPath)
        co_return status_response(http::status::not_found);
    auto key = co_await fetch_desktop_mcp_key(hub->control);
    if (!key)
        co_return status_response(http::status::service_unavailable);
    if (!bearer_matches(request.headers, *key))
        co_return status_response(http::status::unauthorized);
    auto read = co_await lan_transport::read_json_body(request, kRpcBodyLimit);
    if (auto* status = std::get_if<http::status>(&read))
        co_return status_response(*status);
    auto body = std::get<Json>(std::move(read));
    if (!body.is_object())
        co_return status_response(http::status::bad_request);
    Json id = body.contains("id") ? body["id"] : Json(nullptr);

    auto state = hub->app->try_state<LocalMcpState>();
    ErrorOr<std::vector<Connection>> connections = Error::from_message("MCP configuration unavailable");
    if (state) {
        auto guard = co_await state->connections_lock.lock();
        connections = commands::read_connections(*hub->app, state->providers());
    }
    if (!connections)
        co_return lan_transport::json_response(rpc_error(std::move(id), -32603, "MCP configuration unavailable"));

    auto method = body.find("method");
    std::string_view const name = method != body.end() && method->is_string() ? std::string_view(method->get_ref<std::string const&>()) : std::string_view();
    if (name == "tools/list" || name == "tools/catalog_version") {
        auto result = co_await catalog_result(state, *connections, body, name == "tools/list");
        co_return lan_transport::json_response(rpc_reply(std::move(id), "result", std::move(result)));
    }
    if (name == "tools/call") {
        Json params = body.contains("params") ? body["params"] : Json(nullptr);
        auto audit_path = commands::audit_log_path(*hub->app);
        auto result = co_await run_abandonable(commands::invoke_tool(std::move(*connections), std::move(params),
            std::move(audit_path), hub->app, state, hub->execute));
        co_return lan_transport::json_response(rpc_reply(std::move(id), "result", std::move(result)));
    }
    co_return lan_transport::json_response(rpc_error(std::move(id), -32601, "Method not found"));
}

Task<void> wait_until_cancelled()
{
    Timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait();
}

// Binds `address`:`port`; the error is the system's text.
ErrorOr<lan_transport::tcp::acceptor> bind_listener(asio::any_io_executor executor, std::string const& address, std::uint16_t port)
{
    boost::system::error_code error;
    auto const ip = asio::ip::make_address_v4(address, error);
    if (error)
        return Error::from_message(error.message());
    lan_transport::tcp::acceptor acceptor(executor);
    lan_transport::tcp::endpoint const endpoint(ip, port);
    acceptor.open(endpoint.protocol(), error);
    if (!error)
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return Error::from_message(error.message());
    return acceptor;
}

}

ErrorOr<ControlClient> ControlClient::build(ControlClientOptions options)
{
    shared::http::ClientOptions settings;
    settings.timeout = options.limit;
    settings.redirects.mode = shared::http::RedirectMode::None;
    settings.proxy = shared::http::Proxy::none();
    auto client = TRY(shared::http::Client::build(std::move(settings)));
    if (!options.proc_reader)
        options.proc_reader = read_proc_file;
    if (!options.own_uid)
        options.own_uid = ::getuid();
    return ControlClient(std::move(client), std::move(options));
}

bool listener_owned_by(std::string_view tcp_table, std::string_view tcp6_table, std::uint16_t port, uid_t uid)
{
    std::size_t found = 0;
    if (!table_owned_by(tcp_table, false, port, uid, found) || !table_owned_by(tcp6_table, true, port, uid, found))
        return false;
    return found > 0;
}

bool ControlClient::listener_is_own(std::uint16_t port) const
{
    auto const tcp = m_options.proc_reader("/proc/net/tcp");
    auto const tcp6 = m_options.proc_reader("/proc/net/tcp6");
    return listener_owned_by(tcp.value_or(""), tcp6.value_or(""), port, *m_options.own_uid);
}

std::optional<HubKey> ControlClient::fetch_key() const
{
    auto const& environment = m_options.environment ? *m_options.environment : shared::env::process_environment();
    auto const port = daemon::service::env_port(daemon::service::kControlPortVariable, daemon::service::kDefaultControlPort, environment);
    // Whoever listens on the port gets the native header and hands us the key: it must be this user's process.
    if (!listener_is_own(port))
        return std::nullopt;
    shared::http::Request request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}{}", port, kKeyPath);
    request.headers.push_back({ "X-Kestrin-Native", "desktop-mcp" });
    auto response = m_client.fetch(request, kKeyReplyLimit);
    if (!response || response->status >= 400 || response->body_over_limit)
        return std::nullopt;
    auto reply = shared::json::parse(response->body);
    if (!reply || !reply->is_object())
        return std::nullopt;
    auto key = reply->find("key");
    if (key == reply->end() || !key->is_string())
        return std::nullopt;
    auto digits = shared::text::ascii_lower(key->get_ref<std::string const&>());
    auto decoded = lan_transport::decode_hex(digits);
    if (!decoded || !listener_is_own(port))
        return std::nullopt;
    return decoded;
}

Task<std::optional<HubKey>> fetch_desktop_mcp_key(std::shared_ptr<ControlClient const> client)
{
    co_return co_await shared::async::spawn_blocking([client] { return client->fetch_key(); });
}

std::string certificate_proof(HubKey const& key, Nonce const& nonce, std::string_view ca_pem)
{
    std::string message(kCertificateProofTag);
    message.push_back('\0');
    message.append(reinterpret_cast<char const*>(nonce.data()), nonce.size());
    auto const digest = shared::crypto::sha256(ca_pem);
    message.append(reinterpret_cast<char const*>(digest.data()), digest.size());
    auto const proof = shared::crypto::hmac_sha256(std::string_view(reinterpret_cast<char const*>(key.data()), key.size()), message);
    return shared::crypto::hex_lower(std::string_view(reinterpret_cast<char const*>(proof.data()), proof.size()));
}

bool bearer_matches(http::fields const& headers, HubKey const& key)
{
    auto const found = headers.find(http::field::authorization);
    if (found == headers.end())
        return false;
    return bearer_value_matches(found->value(), key);
}

bool bearer_value_matches(std::string_view value, HubKey const& key)
{
    auto const visible = [](char character) { return character == '\t' || (character >= 0x20 && character <= 0x7E); };
    if (!std::ranges::all_of(value, visible))
        return false;
    constexpr std::string_view kScheme = "Bearer ";
    if (!value.starts_with(kScheme))
        return false;
    auto const presented = lan_transport::decode_hex(value.substr(kScheme.size()));
    if (!presented)
        return false;
    return shared::crypto::constant_time_equal(std::string_view(reinterpret_cast<char const*>(presented->data()), presented->size()),
        std::string_view(reinterpret_cast<char const*>(key.data()), key.size()));
}

Task<Response> handle_certificate_request(IncomingRequest& request, std::string ca_pem, std::shared_ptr<ControlClient const> control)
{
    if (request.method != http::verb::post || request.path() != kCertificatePath)
        co_return status_response(http::status::not_found);
    auto key = co_await fetch_desktop_mcp_key(std::move(control));
    if (!key)
        co_return status_response(http::status::service_unavailable);
    auto read = co_await lan_transport::read_json_body(request, kCertificateBodyLimit);
    if (auto* status = std::get_if<http::status>(&read))
        co_return status_response(*status);
    auto const& body = std::get<Json>(read);
    if (!body.is_object())
        co_return status_response(http::status::bad_request);
    auto nonce_member = body.find("nonce");
    if (nonce_member == body.end() || !nonce_member->is_string())
        co_return status_response(http::status::bad_request);
    auto nonce = lan_transport::decode_hex(nonce_member->get_ref<std::string const&>());
    if (!nonce)
        co_return status_response(http::status::bad_request);
    auto proof = certificate_proof(*key, *nonce, ca_pem);
    co_return lan_transport::json_response(Json { { "certificate", std::move(ca_pem) }, { "proof", std::move(proof) } });
}

Task<Response> handle_rpc_request(IncomingRequest& request, std::shared_ptr<HubContext const> hub)
{
    Timer limit(co_await asio::this_coro::executor, hub->timing.request_limit);
    auto outcome = co_await (rpc_steps(request, hub) || limit.async_wait());
    if (outcome.index() == 1)
        co_return status_response(http::status::request_timeout);
    co_return std::move(std::get<0>(outcome));
}

ErrorOr<Listening> start_listeners(shell::AppHandle& app, shared::async::WatchReceiver changes, ServiceOptions options)
{
    auto control_options = options.control;
    control_options.limit = options.timing.key_fetch_limit;
    auto control = ControlClient::build(std::move(control_options));
    if (!control) {
        warn("Could not initialize the native MCP control client");
        return Error::from_message("Could not initialize the native MCP control client");
    }
    auto fail = [](std::string message) -> ErrorOr<Listening> {
        warn(fmt::format("Could not start the local MCP listener: {}", message));
        return Error::from_message(std::move(message));
    };
    auto identity = lan_transport::tls_identity();
    if (!identity)
        return fail(identity.error().message);
    auto executor = app.runtime().executor();
    auto certificate_acceptor = bind_listener(executor, options.bind_address, options.certificate_port);
    if (!certificate_acceptor)
        return fail(fmt::format("Could not listen for MCP certificates: {}", certificate_acceptor.error().message));
    auto rpc_acceptor = bind_listener(executor, options.bind_address, options.rpc_port);
    if (!rpc_acceptor)
        return fail(fmt::format("Could not listen for MCP tool calls: {}", rpc_acceptor.error().message));

    Listening listening { certificate_acceptor->local_endpoint().port(), rpc_acceptor->local_endpoint().port(), identity->ca_pem };
    auto shared_control = std::make_shared<ControlClient const>(std::move(*control));
    auto hub = std::make_shared<HubContext const>(HubContext { &app, shared_control, std::move(options.execute), options.timing });

    lan_transport::CertificateListener certificate {
        [pem = identity->ca_pem, shared_control](IncomingRequest& request) { return handle_certificate_request(request, pem, shared_control); },
    };
    lan_transport::RpcListener rpc {
        identity->server,
        [hub](IncomingRequest& request) { return handle_rpc_request(request, hub); },
        std::move(changes),
    };
    asio::co_spawn(executor, lan_transport::accept_loop(std::move(*certificate_acceptor), std::move(certificate), options.timing, options.peer_filter), asio::detached);
    asio::co_spawn(executor, lan_transport::accept_loop(std::move(*rpc_acceptor), std::move(rpc), options.timing, options.peer_filter), asio::detached);
    return listening;
}

Task<void> start_desktop_mcp_service(shell::AppHandle& app, shared::async::WatchReceiver changes, ServiceOptions options)
{
    if (!start_listeners(app, std::move(changes), std::move(options)))
        co_return;
    co_await wait_until_cancelled();
}

Task<void> desktop_mcp_listener(shell::AppHandle& app)
{
    auto state = app.try_state<LocalMcpState>();
    if (!state) {
        warn("Could not start the local MCP listener: the hub state is missing");
        return [] -> Task<void> { co_return; }();
    }
    return start_desktop_mcp_service(app, state->changes.subscribe());
}

}
