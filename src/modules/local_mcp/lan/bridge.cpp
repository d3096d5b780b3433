#include "modules/local_mcp/lan/bridge.h"

#include "modules/daemon/service.h"
#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/store/connection.h"
#include "modules/local_mcp/store/state.h"
#include "shared/crypto.h"
#include "shared/file.h"
#include "shared/socket.h"
#include "shared/log.h"
#include "shared/text.h"
#include "shell/app_handle.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrin::modules::local_mcp::lan {

using store::Connection;
using store::LocalMcpState;

namespace {

using namespace shared::async::asio::experimental::awaitable_operators;
using shared::async::Task;
using shared::async::Timer;
using shared::async::use_tuple;
using shared::json::Json;
namespace asio = shared::async::asio;

constexpr std::uint64_t kKeyReplyLimit = 64 * 1024;

void warn(std::string_view message)
{
    shared::log::debug(kLogComponent, message);
}

std::optional<std::string> read_proc_file(std::filesystem::path const& path)
{
    auto contents = shared::file::read_whole(path);
    if (!contents)
        return std::nullopt;
    return std::move(*contents);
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

// Adds the listening sockets of one /proc/net table. The kernel prints each 32-bit word of an address as the
// hexadecimal of its value in host order, so the word's bytes in memory are the address's bytes.
void add_proc_listeners(std::string_view table, bool ipv6, std::vector<ListeningSocket>& listeners)
{
    constexpr std::string_view kListen = "0A";
    std::size_t const words_in_address = ipv6 ? 4 : 1;
    for (auto line : shared::text::split(table, '\n')) {
        auto const words = words_of(line);
        if (words.size() < 8 || words[3] != kListen)
            continue;
        auto const local = words[1];
        auto const colon = local.rfind(':');
        if (colon == std::string_view::npos || colon != words_in_address * 8)
            continue;
        ListeningSocket socket;
        socket.ipv6 = ipv6;
        bool valid = true;
        for (std::size_t index = 0; index < words_in_address && valid; ++index) {
            auto const word = parse_hex_u32(local.substr(index * 8, 8));
            valid = word.has_value();
            if (word)
                std::memcpy(socket.address.data() + index * 4, &*word, 4);
        }
        auto const port = parse_hex_u32(local.substr(colon + 1));
        auto const owner = shared::env::parse_u64(words[7]);
        if (!valid || !port || *port > 0xFFFF || !owner)
            continue;
        socket.port = static_cast<std::uint16_t>(*port);
        socket.uid = *owner;
        listeners.push_back(socket);
    }
}

std::optional<std::vector<ListeningSocket>> proc_listeners()
{
    auto const tcp = read_proc_file("/proc/net/tcp");
    auto const tcp6 = read_proc_file("/proc/net/tcp6");
    if (!tcp && !tcp6)
        return std::nullopt;
    return proc_net_listeners(tcp.value_or(""), tcp6.value_or(""));
}

// Asks the kernel for the listening TCP sockets of one family on `port`; false when the answer is incomplete.
bool add_diag_listeners(int netlink, int family, std::uint16_t port, std::uint32_t sequence, std::vector<ListeningSocket>& listeners)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_LISTEN;
    message.request.id.idiag_sport = htons(port);
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof message)
        return false;

    alignas(nlmsghdr) std::array<char, 16384> buffer;
    while (true) {
        sockaddr_nl sender {};
        socklen_t sender_size = sizeof sender;
        auto received = ::recvfrom(netlink, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0 || sender.nl_pid != 0)
            return false;
        auto remaining = static_cast<unsigned>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != sequence)
                continue;
            if (header->nlmsg_type == NLMSG_DONE)
                return true;
            if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type != SOCK_DIAG_BY_FAMILY
                || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return false;
            auto const* diag = static_cast<inet_diag_msg const*>(NLMSG_DATA(header));
            if (diag->idiag_state != TCP_LISTEN || ntohs(diag->id.idiag_sport) != port)
                continue;
            ListeningSocket socket;
            socket.ipv6 = diag->idiag_family == AF_INET6;
            std::memcpy(socket.address.data(), diag->id.idiag_src, socket.address.size());
            if (!socket.ipv6)
                std::fill(socket.address.begin() + 4, socket.address.end(), 0);
            socket.port = port;
            socket.uid = diag->idiag_uid;
            listeners.push_back(socket);
        }
    }
}

bool reaches_ipv4_loopback(ListeningSocket const& socket)
{
    using Bytes = std::array<std::uint8_t, 16>;
    if (!socket.ipv6)
        return socket.address == Bytes { 127, 0, 0, 1 } || socket.address == Bytes {};
    return socket.address == Bytes {} || socket.address == Bytes { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1 };
}

}

std::optional<std::vector<ListeningSocket>> socket_diag_listeners(std::uint16_t port)
{
    int const netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink < 0)
        return std::nullopt;
    std::vector<ListeningSocket> listeners;
    bool const complete = add_diag_listeners(netlink, AF_INET, port, 1, listeners) && add_diag_listeners(netlink, AF_INET6, port, 2, listeners);
    ::close(netlink);
    if (!complete)
        return std::nullopt;
    return listeners;
}

std::vector<ListeningSocket> proc_net_listeners(std::string_view tcp_table, std::string_view tcp6_table)
{
    std::vector<ListeningSocket> listeners;
    add_proc_listeners(tcp_table, false, listeners);
    add_proc_listeners(tcp6_table, true, listeners);
    return listeners;
}

std::optional<std::vector<ListeningSocket>> kernel_listeners(std::uint16_t port)
{
    // Reading the /proc tables makes the kernel walk every TCP socket it has; the diagnostics interface is
    // asked for the one port.
    if (auto listeners = socket_diag_listeners(port))
        return listeners;
    return proc_listeners();
}

namespace {

Json rpc_reply(Json id, char const* member, Json value)
{
    return Json { { "id", std::move(id) }, { "jsonrpc", "2.0" }, { member, std::move(value) } };
}

Json rpc_error(Json id, int code, char const* message)
{
    return rpc_reply(std::move(id), "error", Json { { "code", code }, { "message", message } });
}

// The caller's strand when it runs on one (a connection does): a strand wrapped in another adds a hand-off to
// every resumption.
asio::any_io_executor serial(asio::any_io_executor executor)
{
    if (executor.target<asio::strand<asio::any_io_executor>>() || executor.target<asio::strand<asio::io_context::executor_type>>())
        return executor;
    return asio::make_strand(std::move(executor));
}

// Runs `task` apart from the caller, so that a caller who stops waiting leaves it behind instead of waiting for
// its end; the task is then cancelled.
Task<Json> run_abandonable(Task<Json> task)
{
    using Channel = shared::async::DefaultToken::as_default_on_t<
        asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr, Json)>>;
    struct Shared {
        explicit Shared(asio::any_io_executor executor)
            : strand(serial(executor))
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
    auto catalog = catalog::current_catalog(connections, revision);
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
    auto read = co_await read_json_body(request, kRpcBodyLimit);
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
        connections = store::read_connections(*hub->app, state->providers());
    }
    if (!connections)
        co_return json_response(rpc_error(std::move(id), -32603, "MCP configuration unavailable"));

    auto method = body.find("method");
    std::string_view const name = method != body.end() && method->is_string() ? std::string_view(method->get_ref<std::string const&>()) : std::string_view();
    if (name == "tools/list" || name == "tools/catalog_version") {
        auto result = co_await catalog_result(state, *connections, body, name == "tools/list");
        co_return json_response(rpc_reply(std::move(id), "result", std::move(result)));
    }
    if (name == "tools/call") {
        Json params = body.contains("params") ? body["params"] : Json(nullptr);
        auto audit_path = store::audit_log_path(*hub->app);
        auto result = co_await run_abandonable(calls::invoke_tool(std::move(*connections), std::move(params),
            std::move(audit_path), hub->app, state, hub->execute));
        co_return json_response(rpc_reply(std::move(id), "result", std::move(result)));
    }
    co_return json_response(rpc_error(std::move(id), -32601, "Method not found"));
}

Task<void> wait_until_cancelled()
{
    Timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait();
}

// Binds `address`:`port`; the error is the system's text.
ErrorOr<tcp::acceptor> bind_listener(asio::any_io_executor executor, std::string const& address, std::uint16_t port)
{
    boost::system::error_code error;
    auto const ip = asio::ip::make_address_v4(address, error);
    if (error)
        return Error::from_message(error.message());
    return shared::socket::listen(std::move(executor), tcp::endpoint(ip, port));
}

}

ErrorOr<ControlClient> ControlClient::build(ControlClientOptions options)
{
    shared::http::ClientOptions settings;
    settings.timeout = options.limit;
    settings.redirects.mode = shared::http::RedirectMode::None;
    settings.proxy = shared::http::Proxy::none();
    auto client = TRY(shared::http::Client::build(std::move(settings)));
    if (!options.listener_reader)
        options.listener_reader = kernel_listeners;
    if (!options.own_uid)
        options.own_uid = ::getuid();
    return ControlClient(std::move(client), std::move(options));
}

bool listener_owned_by(std::span<ListeningSocket const> listeners, std::uint16_t port, uid_t uid)
{
    std::size_t found = 0;
    for (auto const& socket : listeners) {
        if (socket.port != port || !reaches_ipv4_loopback(socket))
            continue;
        if (socket.uid != uid)
            return false;
        ++found;
    }
    return found > 0;
}

bool ControlClient::listener_is_own(std::uint16_t port) const
{
    auto const listeners = m_options.listener_reader(port);
    return listeners && listener_owned_by(*listeners, port, *m_options.own_uid);
}

std::optional<HubKey> ControlClient::fetch_key() const
{
    auto const& environment = m_options.environment ? *m_options.environment : shared::env::process_environment();
    auto const port = daemon::service::env_port(daemon::service::kControlPortVariable, daemon::service::kDefaultControlPort, environment);
    // A fetch that finds the kept connection busy opens its own rather than wait behind a slow daemon.
    std::unique_lock lock(m_kept->mutex, std::try_to_lock);
    auto key = fetch_key_over(port, lock.owns_lock() ? &m_kept->connection : nullptr);
    if (!key && lock.owns_lock())
        m_kept->connection.close();
    return key;
}

std::optional<HubKey> ControlClient::fetch_key_over(std::uint16_t port, shared::http::KeptConnection* kept) const
{
    // Whoever listens on the port gets the native header and hands us the key: it must be this user's
    // process. Checked before each new connection and again after its reply; a kept connection still talks
    // to the process that was checked when it opened.
    bool opened = false;
    shared::http::Request request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}{}", port, kKeyPath);
    request.headers.push_back({ "X-Kestrin-Native", "desktop-mcp" });
    request.before_connect = [&] {
        opened = true;
        return listener_is_own(port);
    };
    auto response = kept ? m_client.fetch(*kept, request, kKeyReplyLimit) : m_client.fetch(request, kKeyReplyLimit);
    if (!response || response->status >= 400 || response->body_over_limit)
        return std::nullopt;
    auto reply = shared::json::parse(response->body);
    if (!reply || !reply->is_object())
        return std::nullopt;
    auto key = reply->find("key");
    if (key == reply->end() || !key->is_string())
        return std::nullopt;
    auto digits = shared::text::ascii_lower(key->get_ref<std::string const&>());
    auto decoded = decode_hex(digits);
    if (!decoded || (opened && !listener_is_own(port)))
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
    auto const presented = decode_hex(value.substr(kScheme.size()));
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
    auto read = co_await read_json_body(request, kCertificateBodyLimit);
    if (auto* status = std::get_if<http::status>(&read))
        co_return status_response(*status);
    auto const& body = std::get<Json>(read);
    if (!body.is_object())
        co_return status_response(http::status::bad_request);
    auto nonce_member = body.find("nonce");
    if (nonce_member == body.end() || !nonce_member->is_string())
        co_return status_response(http::status::bad_request);
    auto nonce = decode_hex(nonce_member->get_ref<std::string const&>());
    if (!nonce)
        co_return status_response(http::status::bad_request);
    auto proof = certificate_proof(*key, *nonce, ca_pem);
    co_return json_response(Json { { "certificate", std::move(ca_pem) }, { "proof", std::move(proof) } });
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
    auto identity = tls_identity();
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

    CertificateListener certificate {
        [pem = identity->ca_pem, shared_control](IncomingRequest& request) { return handle_certificate_request(request, pem, shared_control); },
    };
    RpcListener rpc {
        identity->server,
        [hub](IncomingRequest& request) { return handle_rpc_request(request, hub); },
        std::move(changes),
    };
    asio::co_spawn(shared::async::serialised(executor), accept_loop(std::move(*certificate_acceptor), std::move(certificate), options.timing, options.peer_filter), asio::detached);
    asio::co_spawn(shared::async::serialised(executor), accept_loop(std::move(*rpc_acceptor), std::move(rpc), options.timing, options.peer_filter), asio::detached);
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
