#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <string_view>

#include "Simulation.hpp"

namespace quorind {

struct ServerOptions {
    std::string socketPath;
    std::string scriptPath;  // empty: no scripted behaviour
    std::string recordPath;  // empty: commands are not recorded
    bool verbose = false;
};

// Accepts connections on the daemon socket; each connection carries one JSON
// command and gets one answer, shaped by the script.
class Server {
  public:
    // Binds and listens; a stale socket file at the path is removed first.
    // Throws std::runtime_error when the path is taken by something else.
    Server(boost::asio::io_context& io, ServerOptions options, Simulation& simulation);

    void start();
    const ServerOptions& options() const { return options_; }
    Simulation& simulation() { return simulation_; }

    // Appends the raw bytes of one command and a line break to the record file.
    void record(std::string_view command) const;

  private:
    void accept();

    ServerOptions options_;
    Simulation& simulation_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    boost::asio::steady_timer acceptRetry_;
};

// Removes a socket file that no daemon listens on any more. Throws when the
// path holds something else or a live daemon answers there.
void removeStaleSocket(const std::string& path);

}  // namespace quorind
