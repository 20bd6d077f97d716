#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "OriginPolicy.hpp"
#include "SessionTransport.hpp"

// Takes a session for a transport once it is connected; the TCP server.
class SessionAdopter {
  public:
    virtual void adopt(std::unique_ptr<SessionTransport> transport) = 0;

  protected:
    ~SessionAdopter() = default;
};

// The bridge's second endpoint: accepts connections, reads each one's HTTP
// request, refuses (403) an origin the policy does not allow and (426) a
// request that is no WebSocket upgrade, and hands every upgraded connection
// to the server as a session like a TCP client's.
class WebSocketListener {
  public:
    // Binds and listens at once; throws boost::system::system_error when the
    // host is not a numeric IPv4 address or the socket cannot be set up.
    WebSocketListener(const std::string& host, uint16_t port, boost::asio::io_context& ioContext,
                      SessionAdopter& server, OriginPolicy policy);
    WebSocketListener(const WebSocketListener&) = delete;
    WebSocketListener& operator=(const WebSocketListener&) = delete;

    void listen();
    // Takes a connected socket through the upgrade, as every accepted one.
    void serve(boost::asio::ip::tcp::socket socket);
    uint16_t port() const { return acceptor.local_endpoint().port(); }

  private:
    void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

    SessionAdopter& server;
    OriginPolicy policy;
    boost::asio::ip::tcp::acceptor acceptor;
    // After a failed accept the next waits, as the TCP server's does.
    std::chrono::milliseconds acceptPause{0};
    boost::asio::steady_timer acceptRetry;
};
