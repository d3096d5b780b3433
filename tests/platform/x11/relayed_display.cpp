#include "relayed_display.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace kestrin::platform::x11 {

namespace {

// Display numbers far above those servers pick for themselves; the first whose socket is free is ours.
constexpr int kFirstNumber = 1000;
constexpr int kLastNumber = 1999;

std::size_t padded(std::size_t length)
{
    return (length + 3) & ~std::size_t { 3 };
}

// The abstract socket of a display number, which a client of Linux's X libraries tries first. Unlike the file
// socket of the same number, which every server of that number creates in the one /tmp, it belongs to the network
// namespace: a server in another namespace cannot stand behind it.
std::pair<sockaddr_un, socklen_t> abstract_address(std::string_view number)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = "/tmp/.X11-unix/X" + std::string(number);
    std::copy(path.begin(), path.end(), address.sun_path + 1);
    return { address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size()) };
}

bool bind_abstract(int fd, int number)
{
    auto [address, length] = abstract_address(std::to_string(number));
    return bind(fd, reinterpret_cast<sockaddr const*>(&address), length) == 0;
}

// Reaches the server by its abstract socket alone, as it listens on no other (PrivateServer).
int connect_to(std::string const& server_name)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    auto [address, length] = abstract_address(std::string_view(server_name).substr(server_name.find(':') + 1));
    if (connect(fd, reinterpret_cast<sockaddr const*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, char const* data, std::size_t size)
{
    while (size > 0) {
        auto sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}

RelayedDisplay::RelayedDisplay(std::string const& server_name)
    : m_server_name(server_name)
{
    if (pipe2(m_stop, O_CLOEXEC) != 0)
        return;
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0)
        return;
    for (int number = kFirstNumber; number <= kLastNumber && m_name.empty(); ++number) {
        if (bind_abstract(m_listener, number))
            m_name = ":" + std::to_string(number);
    }
    if (m_name.empty() || listen(m_listener, 1) != 0) {
        m_name.clear();
        return;
    }
    m_thread = std::thread([this] { relay(m_listener); });
}

RelayedDisplay::~RelayedDisplay()
{
    if (m_thread.joinable()) {
        char stop = 0;
        [[maybe_unused]] auto written = write(m_stop[1], &stop, 1);
        m_thread.join();
    }
    for (int fd : { m_listener, m_stop[0], m_stop[1] }) {
        if (fd >= 0)
            close(fd);
    }
}

void RelayedDisplay::before_next(std::uint8_t major_opcode, std::function<void()> action)
{
    std::lock_guard lock(m_mutex);
    m_opcode = major_opcode;
    m_action = std::move(action);
}

int RelayedDisplay::actions_run() const
{
    std::lock_guard lock(m_mutex);
    return m_actions_run;
}

void RelayedDisplay::relay(int listener)
{
    pollfd waiting[2] { { listener, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
    while (poll(waiting, 2, -1) < 0 && errno == EINTR) { }
    if (!(waiting[0].revents & POLLIN))
        return;
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int server = client < 0 ? -1 : connect_to(m_server_name);
    char buffer[65536];
    while (client >= 0 && server >= 0) {
        pollfd descriptors[3] { { client, POLLIN, 0 }, { server, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
        if (poll(descriptors, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (descriptors[2].revents & POLLIN)
            break;
        if (descriptors[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            auto got = read(server, buffer, sizeof buffer);
            if (got <= 0 || !send_all(client, buffer, static_cast<std::size_t>(got)))
                break;
        }
        if (descriptors[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            auto got = read(client, buffer, sizeof buffer);
            if (got <= 0)
                break;
            m_pending.append(buffer, static_cast<std::size_t>(got));
            if (!forward_requests(server))
                break;
        }
    }
    for (int fd : { client, server }) {
        if (fd >= 0)
            close(fd);
    }
}

// Passes on every whole request received, the connection's opening first; a request the test waits for goes on
// once its action has run.
bool RelayedDisplay::forward_requests(int server)
{
    auto const number = [&](std::size_t at, std::size_t bytes) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            auto byte = static_cast<std::uint8_t>(m_pending[at + (m_big_endian ? i : bytes - 1 - i)]);
            value = (value << 8) | byte;
        }
        return value;
    };
    if (!m_setup_passed) {
        if (m_pending.size() < 12)
            return true;
        m_big_endian = m_pending[0] == 'B';
        std::size_t size = 12 + padded(number(6, 2)) + padded(number(8, 2));
        if (m_pending.size() < size)
            return true;
        if (!send_all(server, m_pending.data(), size))
            return false;
        m_pending.erase(0, size);
        m_setup_passed = true;
    }
    while (m_pending.size() >= 4) {
        std::size_t words = number(2, 2);
        // A length of 0 says that a longer one follows (BIG-REQUESTS).
        if (words == 0) {
            if (m_pending.size() < 8)
                return true;
            words = number(4, 4);
        }
        std::size_t size = words * 4;
        if (size < 4)
            return false;
        if (m_pending.size() < size)
            return true;
        std::function<void()> action;
        {
            std::lock_guard lock(m_mutex);
            if (m_action && static_cast<std::uint8_t>(m_pending[0]) == m_opcode)
                action = std::exchange(m_action, nullptr);
        }
        if (action) {
            action();
            std::lock_guard lock(m_mutex);
            ++m_actions_run;
        }
        if (!send_all(server, m_pending.data(), size))
            return false;
        m_pending.erase(0, size);
    }
    return true;
}

}
