// The connection's body reader over a real loopback socket: a handler reading
// in pieces of any size gets every byte of the body and nothing of the next
// request, whether the body arrived with the header, after it, or chunked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "HttpServer.hpp"
#include "HttpTypes.hpp"
#include "Router.hpp"

namespace {

using namespace qweb;

// The answer carries only the length and a hash, so a body of several megabytes needn't be sent
// back to be compared. The test computes the same digest over what it sent. The length goes first,
// so a lost or extra byte can be read straight from a failure message.
std::string digest(std::string_view data) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    // The loop variable is unsigned so that a byte of 0x80 or more isn't sign-extended into the
    // upper bits of h.
    for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
    return std::to_string(data.size()) + ":" + std::to_string(h);
}

// Reads the body in pieces of "?piece=N" bytes and answers its digest.
asio::awaitable<void> digestBody(Request& req, Response& res) {
    // The size of this buffer bounds each read, and the buffer is reused for all of them. A
    // missing or non-numeric "piece" makes stoul throw before anything is read.
    std::vector<char> piece(std::stoul(req.queryValue("piece")));
    std::string body;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await req.readSome(asio::buffer(piece), ec);
        // The error is looked at before the count: a read of 0 bytes means the end of the body
        // only when there is no error.
        if (ec) {
            std::string error = "error: " + ec.message();
            co_await res.send(http::status::bad_request, error);
            co_return;
        }
        if (n == 0) break;
        // A count above the buffer's size would make the append below copy memory outside `piece`.
        if (n > piece.size()) throw std::logic_error("read past the buffer");
        body.append(piece.data(), n);
    }
    std::string answer = digest(body);
    co_await res.send(http::status::ok, answer);
}

// The real listener and connections on an ephemeral loopback port, in-process.
class Server {
  public:
    // The routes are added before the thread starts, so the router isn't changed while connections
    // use it. `cut` is optional because the digest tests don't need it.
    explicit Server(Handler cut = {}) {
        router_.handle("POST /digest", digestBody);
        if (cut) router_.handle("POST /cut", std::move(cut));
        std::string error;
        // Port "0" lets the system pick a free port, so parallel test runs don't collide. The real
        // number is known only once the listener is open, hence the local_endpoint call after it.
        if (!openListener(acceptor_, "0", error)) throw std::runtime_error(error);
        port_ = acceptor_.local_endpoint().port();
        // This only queues the accept loop. It starts to run when the thread below enters
        // io_.run().
        asio::co_spawn(io_, serveHttp(acceptor_, router_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return even though the accept loop is still waiting. The join must come
    // before the members are destroyed, because the thread uses them.
    ~Server() {
        io_.stop();
        thread_.join();
    }
    int port() const { return port_; }

  private:
    // Declared before acceptor_, which is built from it and must be destroyed before it.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    Router router_;
    int port_ = 0;
    std::thread thread_;
};

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) return fd;
    ::close(fd);
    return -1;
}

// send may take only part of the data, so the loop drops what was taken and goes on with the rest.
// A failure ends it silently, and the test then notices the missing answer. MSG_NOSIGNAL turns a
// write to a closed connection into an error instead of a SIGPIPE that would end the test process.
void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct Reply {
    int status = 0;
    std::string body;
};

// Reads one answer with a Content-Length body from `pending` and the socket.
bool readReply(int fd, std::string& pending, Reply& reply) {
    auto fill = [&] {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
        return n > 0;
    };
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return false;
    const std::string header = pending.substr(0, end);
    // In "HTTP/1.1 200 OK" the three characters from index 9 are "200".
    reply.status = std::atoi(header.substr(9, 3).c_str());
    std::size_t at = header.find("Content-Length: ");
    // The searched text is 16 characters long, so the number starts at `at + 16`, and stoul stops
    // at the line's end. Without the field the body counts as empty.
    std::size_t length = at == std::string::npos ? 0 : std::stoul(header.substr(at + 16));
    pending.erase(0, end + 4);
    while (pending.size() < length)
        if (!fill()) return false;
    reply.body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
}

// With i * 7 alone the text would repeat every 26 bytes, and some lost or doubled blocks would go
// unseen. The i / 251 term shifts it by one letter every 251 bytes: index 251 gives (1757 + 1) %
// 26 = 16, a 'q', where the plain sequence has a 'p'.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Each chunk is its size in hex, a line break, the data and a line break. 2500 bytes with chunk
// 1000 give the sizes 3e8, 3e8 and 1f4, then the closing 0. An empty body gives the closing chunk
// alone. `chunk` must not be 0, or the loop would never advance.
std::string chunked(std::string_view body, std::size_t chunk) {
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        std::string_view piece = body.substr(at, chunk);
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out.append(size).append(piece).append("\r\n");
    }
    return out + "0\r\n\r\n";
}

struct BodyCase {
    // Also used as the suffix of the test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    std::size_t size;
    std::size_t piece;  // the handler's buffer
    std::size_t chunk;  // 0: Content-Length, else chunked in pieces of this size
};

// GoogleTest finds this overload by the argument's type and prints the name instead of the
// struct's raw bytes.
void PrintTo(const BodyCase& c, std::ostream* os) {
    *os << c.name;
}

class BodyReader : public ::testing::TestWithParam<BodyCase> {};

// Two requests sent back to back in one stream: each handler sees exactly its
// own body, and the second request is read intact after the first.
TEST_P(BodyReader, HandsOverEveryByteOfTheBodyAndNoMore) {
    // Static, so one server and its thread serve all the cases, each over a connection of its own.
    static Server server;
    const BodyCase& c = GetParam();
    const std::string body = pattern(c.size);
    std::string request =
        "POST /digest?piece=" + std::to_string(c.piece) + " HTTP/1.1\r\nHost: x\r\n";
    if (c.chunk)
        request += "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, c.chunk);
    else
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    // Sending has its own thread so that the first answer can be read while the second request is
    // still being written.
    std::thread sender([&] { sendAll(fd, request + request); });
    std::string pending;
    for (int i = 0; i < 2; ++i) {
        Reply reply;
        ASSERT_TRUE(readReply(fd, pending, reply)) << "request " << i;
        EXPECT_EQ(reply.status, 200) << reply.body;
        // The second round proves the boundary: had the first handler taken a byte too many or
        // left one behind, the next request line would be damaged.
        EXPECT_EQ(reply.body, digest(body)) << "request " << i;
    }
    sender.join();
    ::close(fd);
}

// The odd sizes make the last read a short one: 300 * 1024 + 3 is 307203, which is 43886 pieces of
// 7 and one byte over.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyReader,
    ::testing::Values(BodyCase{"SmallBodyWithTheHeaderOneByteAtATime", 100, 1, 0},
                      BodyCase{"BodyLargerThanTheReadBufferInSmallPieces", 300 * 1024 + 3, 7, 0},
                      BodyCase{"BodyInPiecesOfTheReadBuffersSize", 1024 * 1024 + 5, 16 * 1024, 0},
                      BodyCase{"BodyInPiecesLargerThanTheReadBuffer", 4 * 1024 * 1024 + 1,
                               256 * 1024 + 1, 0},
                      BodyCase{"EmptyBody", 0, 64, 0},
                      BodyCase{"ChunkedInSmallPieces", 100 * 1024 + 9, 7, 1000},
                      BodyCase{"ChunkedInLargePieces", 2 * 1024 * 1024 + 9, 256 * 1024, 64 * 1024}),
    [](const auto& param) { return std::string(param.param.name); });

// A body cut off by the client ends the reader with the parser's error, not
// with a short body. The connection is gone then, so the handler reports it here.
TEST(BodyReaderEnd, AClientClosingMidBodyIsAnError) {
    // Declared before the server, so it is destroyed after the server's thread has been joined and
    // can't be gone when the handler sets it.
    std::promise<std::string> outcome;
    Server server([&](Request& req, Response&) -> asio::awaitable<void> {
        std::array<char, 1000> piece;
        std::size_t total = 0;
        for (;;) {
            boost::system::error_code ec;
            std::size_t n = co_await req.readSome(asio::buffer(piece), ec);
            if (ec) {
                outcome.set_value(std::to_string(total) + " then " + ec.message());
                co_return;
            }
            if (n == 0) break;
            total += n;
        }
        outcome.set_value(std::to_string(total) + " then the end");
    });
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    // The header promises 5000 bytes but 3000 follow. Shutting down only the sending direction
    // lets the server read those 3000 and then meet the end of the stream.
    sendAll(fd, "POST /cut HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + pattern(3000));
    ::shutdown(fd, SHUT_WR);
    auto result = outcome.get_future();
    // The time limit turns a reader that never finishes into a failed test instead of one that
    // hangs.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), "3000 then partial message");
    ::close(fd);
}

}  // namespace
