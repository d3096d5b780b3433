#include "shared/socket.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrin::shared::socket {

namespace {

boost::system::error_code last_error() { return { errno, boost::system::system_category() }; }

template<typename Socket>
boost::system::error_code open_close_on_exec(Socket& socket, tcp const& protocol)
{
    int const descriptor = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
    if (descriptor < 0)
        return last_error();
    boost::system::error_code error;
    socket.assign(protocol, descriptor, error);
    if (error)
        ::close(descriptor);
    return error;
}

}

ErrorOr<tcp::acceptor> listen(boost::asio::any_io_executor executor, tcp::endpoint const& endpoint)
{
    tcp::acceptor acceptor(std::move(executor));
    auto error = open_close_on_exec(acceptor, endpoint.protocol());
    if (!error)
        acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    if (error)
        return Error::from_message(error.message());
    return acceptor;
}

boost::system::error_code open(tcp::socket& socket, tcp const& protocol)
{
    if (socket.is_open())
        return {};
    return open_close_on_exec(socket, protocol);
}

async::Task<std::tuple<boost::system::error_code, tcp::socket>> accept(tcp::acceptor& acceptor, boost::asio::any_io_executor executor)
{
    tcp::socket socket(std::move(executor));
    boost::system::error_code error;
    auto const protocol = acceptor.local_endpoint(error).protocol();
    if (!error && !acceptor.non_blocking())
        acceptor.non_blocking(true, error);
    if (error)
        co_return std::tuple { error, std::move(socket) };
    while (true) {
        int const descriptor = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            socket.assign(protocol, descriptor, error);
            if (error)
                ::close(descriptor);
            co_return std::tuple { error, std::move(socket) };
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            co_return std::tuple { last_error(), std::move(socket) };
        std::tie(error) = co_await acceptor.async_wait(tcp::acceptor::wait_read, async::use_tuple);
        if (error)
            co_return std::tuple { error, std::move(socket) };
    }
}

}
