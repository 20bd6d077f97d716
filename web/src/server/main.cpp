// quorin-web: the board's HTTP API gateway.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaemonLink.hpp"
#include "HttpServer.hpp"
#include "Log.hpp"
#include "Options.hpp"
#include "Router.hpp"
#include "Routes.hpp"

namespace {

boost::asio::awaitable<void> startUp(qweb::Router& router, std::string port,
                                     boost::asio::ip::tcp::acceptor& acceptor,
                                     std::vector<boost::asio::io_context*> loops) {
    co_await qweb::waitForQuorin();
    qweb::registerRoutes(router);
    qweb::logf("listening on :" + port + "\n");
    std::string error;
    if (!qweb::openListener(acceptor, port, error)) qweb::fatal({error});
    co_await qweb::serveHttp(acceptor, router, std::move(loops));
}

}  // namespace

int main(int argc, char** argv) {
    std::string port;
    int status = qweb::parseOptions(argc, argv, port);
    if (status >= 0) return status;
    std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
    // Blocks of 64 KiB and more (the pieces of an upload held in memory, a
    // large request header) get mappings of their own, which go back to the
    // system when freed. By default glibc raises this bound to the largest
    // block freed so far, and such blocks then stay in the heap after their
    // connection. Forwarded commands and static files allocate nothing this
    // large; an answer that does pays for a mapping of its own.
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif

    // One event loop per thread, each serving the connections handed to it in
    // turn. A connection's completions then stay on its thread: with one loop
    // run by every thread, each request woke the other thread several times
    // (a futex call and a re-arm of the loop's eventfd each).
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    std::vector<std::unique_ptr<boost::asio::io_context>> loops;
    std::vector<boost::asio::io_context*> serving;
    for (unsigned i = 0; i < threads; ++i) {
        loops.push_back(std::make_unique<boost::asio::io_context>(1));
        serving.push_back(loops.back().get());
        // A loop opens its own descriptors (epoll, eventfd, timerfd) when it
        // gets its first socket. Opened then, with the process out of
        // descriptors, the failure is thrown out of the loop and ends the
        // process; opened now, a loop can always take the connections it is
        // handed.
        boost::asio::ip::tcp::socket opensTheLoop(*loops.back());
    }
    boost::asio::io_context& io = *loops.front();
    static qweb::Router router;
    boost::asio::ip::tcp::acceptor acceptor(io);
    boost::asio::co_spawn(io, startUp(router, port, acceptor, serving), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            qweb::fatal({"fatal:", ex.what()});
        }
    });

    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i)
        pool.emplace_back([loop = serving[i]] {
            // Idle until the first connection arrives, and between connections.
            auto idle = boost::asio::make_work_guard(*loop);
            loop->run();
        });
    io.run();
    for (auto* loop : serving) loop->stop();
    for (auto& t : pool) t.join();
    return 0;
}
