#include "modules/daemon/control.h"

#include "modules/daemon/identity.h"
#include "modules/daemon/runtime.h"
#include "modules/daemon/service.h"
#include "shared/http.h"
#include "shared/file.h"
#include "shared/ids.h"
#include "shared/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrin::modules::daemon::service {

namespace fs = std::filesystem;
using shared::json::Json;

namespace {

constexpr std::string_view kSelectPath = "/daemon/application/select";

bool is_account_path(std::string_view path)
{
    return path == "/daemon/devices/account-connect" || path == "/daemon/devices/account-disconnect";
}

// Requests whose body or answer is a secret: pairing codes, account link keys, the tool hub's key.
bool carries_secret(std::string_view path)
{
    return path == "/daemon/devices/pair" || is_account_path(path) || path == "/daemon/devices/desktop-mcp-key";
}

std::string system_error_text(int error_number) { return std::strerror(error_number); }

Error read_failure(std::string_view detail) { return Error::from_message(fmt::format("读取 Daemon 控制响应失败: {}", detail)); }

ErrorOr<Json> payload_of(std::string_view body)
{
    auto trimmed = shared::text::trim(body);
    if (trimmed.empty())
        return Json(nullptr);
    return control_response_parse_error(shared::json::parse(trimmed));
}

class Socket {
public:
    explicit Socket(int fd)
        : m_fd(fd)
    {
    }
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(Socket const&) = delete;
    Socket& operator=(Socket const&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Waits for `events` on the socket for at most `timeout`; false on time-out, with errno set.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout)
{
    pollfd entry { fd, events, 0 };
    int result;
    do {
        result = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (result < 0 && errno == EINTR);
    if (result == 0)
        errno = EAGAIN;
    return result > 0;
}

ErrorOr<void> connect_with_timeout(int fd, sockaddr const* address, socklen_t length)
{
    int const flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, kRawConnectTimeout))
            return Error::from_message(system_error_text(errno));
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return Error::from_message(system_error_text(error));
    }
    ::fcntl(fd, F_SETFL, flags);
    return {};
}

ErrorOr<std::uint16_t> status_of(std::string_view head)
{
    auto const missing = Error::from_message("Daemon 控制响应缺少有效状态码");
    auto line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    std::istringstream pieces { std::string(line) };
    std::string version;
    std::string code;
    if (!(pieces >> version >> code))
        return missing;
    // One optional "+", digits only: parse_port also trims, which the split has done already.
    auto status = shared::env::parse_port(code);
    if (!status)
        return missing;
    return *status;
}

}

void to_json(shared::json::OrderedJson& json, DaemonControlHttpResponse const& response)
{
    json = shared::json::OrderedJson { { "status", response.status }, { "payload", response.payload } };
}

std::chrono::milliseconds control_request_timeout(std::string_view path)
{
    if (path == "/daemon/application/start" || path == "/daemon/application/stop")
        return std::chrono::seconds(120);
    return std::chrono::seconds(4);
}

ErrorOr<Json> control_response_parse_error(ErrorOr<Json> parsed)
{
    if (!parsed)
        return Error::from_message(fmt::format("解析 Daemon 控制响应失败: {}", parsed.error().message));
    return parsed;
}

ErrorOr<std::optional<Json>> register_local_selection(std::string_view path, std::optional<Json> body)
{
    if (path != kSelectPath || !body)
        return body;
    auto const grant_id = shared::ids::uuid_v4();
    Json grant = *body;
    if (!body->is_object() || !body->contains("application_dir") || !(*body)["application_dir"].is_string())
        return Error::from_message("Missing Application path");
    fs::path const application_dir = (*body)["application_dir"].get<std::string>();

    auto manifest_bytes = shared::file::read_whole(application_dir / "app.json");
    if (!manifest_bytes)
        return Error::from_message(system_error_text(errno));
    auto manifest = shared::json::parse(*manifest_bytes);
    if (!manifest)
        return Error::from_message(manifest.error().message);
    if (manifest->is_object() && manifest->value("id", Json()) == "kestrin_default") {
        auto environment = TRY(default_application_environment());
        Json values = Json::object();
        for (auto const& [name, value] : environment)
            values[name] = value;
        grant["environment"] = std::move(values);
    }

    auto const directory = TRY(runtime_instance_root()) / "launch-grants";
    TRY(create_directory_tree(directory));
    auto const grant_path = directory / (grant_id + ".json");
    // A fresh name: never follow or reuse what stands there.
    int fd = ::open(grant_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return Error::from_message(system_error_text(errno));
    auto const text = shared::json::dump_compact(grant);
    std::size_t written = 0;
    while (written < text.size()) {
        auto result = ::write(fd, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0) {
            int const error = errno;
            ::close(fd);
            return Error::from_message(system_error_text(error));
        }
        written += static_cast<std::size_t>(result);
    }
    ::close(fd);
    (*body)["local_registration"] = grant_id;
    return body;
}

namespace {

// One connected socket to 127.0.0.1 at the port, or the refusal text.
ErrorOr<std::unique_ptr<Socket>> connect_to_control_port(std::uint16_t port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    auto const service_name = std::to_string(port);
    if (::getaddrinfo("127.0.0.1", service_name.c_str(), &hints, &found) != 0 || !found)
        return Error::from_message(fmt::format("无法解析 Daemon 控制端口 {}", port));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

    auto socket = std::make_unique<Socket>(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
    if (socket->get() < 0 || !connect_with_timeout(socket->get(), found->ai_addr, found->ai_addrlen))
        return Error::from_message(fmt::format("无法连接 Daemon 控制端口 {}", port));
    return socket;
}

}

bool accepts_connections(std::uint16_t port) { return connect_to_control_port(port).has_value(); }

ErrorOr<DaemonControlHttpResponse> raw_control_request(std::uint16_t port, std::string_view method, std::string_view path, Json const* body)
{
    std::optional<Json> request_body;
    if (body)
        request_body = *body;
    request_body = TRY(register_local_selection(path, std::move(request_body)));

    auto connected = TRY(connect_to_control_port(port));
    auto& socket = *connected;

    auto const body_text = request_body ? shared::json::dump_compact(*request_body) : std::string();
    auto const request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                     "Connection: close\r\n\r\n{}",
        method, path, body_text.size(), body_text);
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!wait_for(socket.get(), POLLOUT, kRawSocketTimeout))
            return Error::from_message(fmt::format("写入 Daemon 控制请求失败: {}", system_error_text(errno)));
        auto result = ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
            return Error::from_message(fmt::format("写入 Daemon 控制请求失败: {}", system_error_text(errno)));
        sent += static_cast<std::size_t>(result);
    }

    // Read to the end of the stream: each read waits at most kRawSocketTimeout, the whole answer kRawAnswerTimeout.
    auto const deadline = std::chrono::steady_clock::now() + kRawAnswerTimeout;
    std::string answer;
    char buffer[16 * 1024];
    while (true) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining <= std::chrono::milliseconds(0))
            return read_failure(fmt::format("answer not complete within {} ms", kRawAnswerTimeout.count()));
        if (!wait_for(socket.get(), POLLIN, std::min(remaining, kRawSocketTimeout))) {
            if (std::chrono::steady_clock::now() >= deadline)
                return read_failure(fmt::format("answer not complete within {} ms", kRawAnswerTimeout.count()));
            return read_failure(system_error_text(errno));
        }
        auto result = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
            return read_failure(system_error_text(errno));
        if (result == 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(result));
        if (answer.size() > kMaxControlAnswerBytes)
            return read_failure(fmt::format("answer larger than {} bytes", kMaxControlAnswerBytes));
    }
    if (!shared::text::is_valid_utf8(answer))
        return read_failure("stream did not contain valid UTF-8");

    auto separator = answer.find("\r\n\r\n");
    if (separator == std::string::npos)
        return Error::from_message("Daemon 控制响应缺少 HTTP 头");
    auto const status = TRY(status_of(std::string_view(answer).substr(0, separator)));
    auto payload = TRY(payload_of(std::string_view(answer).substr(separator + 4)));
    return DaemonControlHttpResponse { status, std::move(payload) };
}

ErrorOr<DaemonControlHttpResponse> blocking_control_request(std::string const& method, std::string const& path, std::optional<Json> body)
{
    body = TRY(register_local_selection(path, std::move(body)));
    auto const port = control_port();

    shared::http::ClientOptions options;
    options.proxy = shared::http::Proxy::none();
    options.timeout = control_request_timeout(path);
    if (is_account_path(path)) {
        options.redirects.mode = shared::http::RedirectMode::None;
    } else {
        // Never away from the daemon: a redirect may only lead to another path of the same port.
        options.redirects.allow = [port](shared::url::Url const& target, std::size_t) {
            return target.scheme() == "http" && target.host() == "127.0.0.1" && target.port_or_default() == port;
        };
    }
    auto client = shared::http::Client::build(std::move(options));
    if (!client)
        return Error::from_message(fmt::format("创建 Daemon 控制客户端失败: {}", client.error().message));

    shared::http::Request request;
    request.method = method;
    request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    if (is_account_path(path))
        request.headers.push_back({ "X-Kestrin-Native", "account-device-link" });
    if (body) {
        request.headers.push_back({ "Content-Type", "application/json" });
        request.body = shared::json::dump_compact(*body);
    }
    std::optional<Error> refused;
    if (carries_secret(path)) {
        // Checked as each connection opens, so a secret reaches only the daemon. With nothing listening the
        // connection is not even tried, and the page sees the transport failure that every command gets then.
        request.before_connect = [port, &refused] {
            auto daemon_listens = verify_control_listener(port);
            if (!daemon_listens)
                refused = std::move(daemon_listens).error();
            return daemon_listens.value_or(false);
        };
    }
    auto response = client->fetch(request, kMaxControlAnswerBytes);
    if (refused)
        return std::move(*refused);
    if (!response) {
        if (response.error().code == shared::http::kBodyError)
            return read_failure(response.error().message);
        return Error::from_message(fmt::format("Daemon 控制请求失败: {}", response.error().message));
    }
    if (response->body_over_limit)
        return read_failure(fmt::format("answer larger than {} bytes", kMaxControlAnswerBytes));
    if (!shared::text::is_valid_utf8(response->body))
        return read_failure("stream did not contain valid UTF-8");
    auto const status = static_cast<std::uint16_t>(response->status);
    auto payload = TRY(payload_of(response->body));

    if (path == "/daemon/status" && status == 200) {
        auto identity = TRY(daemon_runtime_identity(payload));
        if (!external_port_accepted(identity, explicit_daemon_external_port()) || !reusable_daemon_pid(port, identity.pid))
            return Error::from_message(std::string(kIdentityMismatch));
    }
    return DaemonControlHttpResponse { status, std::move(payload) };
}

shared::async::Task<ErrorOr<DaemonControlHttpResponse>> daemon_control_request(std::string method, std::string path, std::optional<Json> body)
{
    auto job = [method = std::move(method), path = std::move(path), body = std::move(body)]() mutable {
        return blocking_control_request(method, path, std::move(body));
    };
    co_return co_await shared::async::spawn_blocking(std::move(job));
}

}
