// quorin-web: the board's HTTP API gateway.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <exception>
#include <string>

#include "DaemonLink.hpp"
#include "HttpServer.hpp"
#include "Log.hpp"
#include "Options.hpp"
#include "Router.hpp"
#include "Routes.hpp"

namespace {

boost::asio::awaitable<void> startUp(qweb::Router& router, std::string port,
                                     boost::asio::ip::tcp::acceptor& acceptor) {
    co_await qweb::waitForQuorin();
    qweb::registerRoutes(router);
    qweb::logf("listening on :" + port + "\n");
    std::string error;
    if (!qweb::openListener(acceptor, port, error)) qweb::fatal({error});
    co_await qweb::serveHttp(acceptor, router);
}

}  // namespace

int main(int argc, char** argv) {
    std::string port;
    int status = qweb::parseOptions(argc, argv, port);
    if (status >= 0) return status;
    std::signal(SIGPIPE, SIG_IGN);

    // One I/O thread. On the board's two cores, which it shares with the
    // daemon, one thread served more requests than two, with less CPU each:
    // no hand-over of completions between threads, no contended scheduler.
    // Nothing a handler does blocks for long (copies yield between slices).
    boost::asio::io_context io(1);
    static qweb::Router router;
    boost::asio::ip::tcp::acceptor acceptor(io);
    boost::asio::co_spawn(io, startUp(router, port, acceptor), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            qweb::fatal({"fatal:", ex.what()});
        }
    });

    io.run();
    return 0;
}
