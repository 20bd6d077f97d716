// The HTTP/1.1 listener: one dual-stack socket, one coroutine per connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "Router.hpp"

namespace qweb {

inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

// Opens the listening socket on every address of `port`. On failure returns
// false with the reason in `error`.
bool openListener(asio::ip::tcp::acceptor& acceptor, const std::string& port, std::string& error);

// Accepts connections for ever; each connection runs on its own coroutine,
// on the next of `loops` in turn, or beside the acceptor when none are given.
// Each of those event loops must be run by one thread only.
asio::awaitable<void> serveHttp(asio::ip::tcp::acceptor& acceptor, const Router& router,
                                std::vector<asio::io_context*> loops = {});

// Serves one connected socket, as serveHttp serves each connection it accepts:
// on the socket's executor, until the connection closes. That executor's loop
// is run by one thread, so the connection's reads, writes and timers never run
// at the same time. The router must outlive it.
void serveConnection(asio::ip::tcp::socket socket, const Router& router);

}  // namespace qweb
