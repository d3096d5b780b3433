#pragma once
// TCP sockets that no child process inherits. Asio creates sockets with socket() and accepts with accept(), so
// a child started in between inherits them (a web process once held the hub's listening ports); these open
// every descriptor with SOCK_CLOEXEC and accept with accept4, leaving no moment without the flag.

#include "shared/async.h"
#include "shared/error.h"

#include <boost/asio/ip/tcp.hpp>
#include <tuple>

namespace kestrin::shared::socket {

using tcp = boost::asio::ip::tcp;

// An acceptor on `endpoint`, with address reuse, listening; the error is the system's text.
ErrorOr<tcp::acceptor> listen(boost::asio::any_io_executor executor, tcp::endpoint const& endpoint);

// Opens `socket` for `protocol` unless it is already open; Asio's connect then uses it as it is.
boost::system::error_code open(tcp::socket& socket, tcp const& protocol);

// The next connection on `acceptor`, as a socket on `executor`; errors as Asio's accept gives them.
async::Task<std::tuple<boost::system::error_code, tcp::socket>> accept(tcp::acceptor& acceptor, boost::asio::any_io_executor executor);

}
