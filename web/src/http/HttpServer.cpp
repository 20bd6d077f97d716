#include "HttpServer.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "Log.hpp"

namespace qweb {

namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// What is discarded of a body that its handler left unread before the
// connection is closed instead.
constexpr std::uint64_t kMaxDrain = 16 * 1024 * 1024;
// What the parser of a chunked body reads from the socket at once.
constexpr std::size_t kChunkedReadSize = 64 * 1024;
// Files are sent with sendfile, in slices of kSendfileSlice between which
// other connections get their turn.
constexpr std::uint64_t kSendfileSlice = 4 * 1024 * 1024;
// Closing a socket with unread input resets the connection, and the reset can
// destroy an answer the client has not read yet (a refusal sent before the
// body). So a connection is closed gently: stop sending, then read and
// discard until the client closes, for at most kLingerTime in all, kLingerIdle
// of silence and kLingerBytes.
constexpr auto kLingerTime = std::chrono::seconds(30);
constexpr auto kLingerIdle = std::chrono::seconds(5);
constexpr std::uint64_t kLingerBytes = 64 * 1024 * 1024;
// The longest header line the header store holds.
constexpr std::size_t kMaxFieldLine = 65000;

// The pause before the next accept after a failed one, as standard servers
// keep it: 5 ms, doubling up to 1 s, from the start again after a success.
class AcceptBackoff {
  public:
    std::chrono::milliseconds next() {
        delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kLongest);
        return delay_;
    }
    void reset() { delay_ = {}; }

  private:
    static constexpr std::chrono::milliseconds kFirst{5};
    static constexpr std::chrono::milliseconds kLongest{1000};
    std::chrono::milliseconds delay_{0};
};

// The Date header's text, formatted once a second per thread.
const std::string& httpDate() {
    thread_local std::time_t formatted = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != formatted) {
        std::tm gmt{};
        gmtime_r(&now, &gmt);
        char buf[64];
        std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
        text.assign(buf, n);
        formatted = now;
    }
    return text;
}

// What a lingering close reads into: the bytes are thrown away unseen, so
// every connection of a thread shares one buffer, and a connection on its way
// out holds none of its own.
asio::mutable_buffer discardBuffer() {
    thread_local std::array<char, 16 * 1024> scratch;
    return asio::buffer(scratch);
}

// Hands the memory of a burst of connections back to the system once it is
// over. What a connection allocates is freed when it ends, but glibc's
// allocator returns memory to the system only from the top of each of its
// arenas (one per thread): blocks still in use above (those of the
// connections that remain, the event loop's per-socket records, which it
// keeps for reuse) hold every freed page below them, and a burst of a
// thousand abandoned connections left 5 to 25 MiB resident that way, for
// good. So when the number of open connections falls to a quarter of its
// peak since the last return, after a peak of at least kBurst or after
// kBurst connections ended, the free pages of every arena go back
// (malloc_trim); the connections still open then are followed down
// likewise, to fewer than kTail. A burst thus costs a few returns of up to
// 3 ms, a trickle of connections one return of well under 1 ms per kBurst of
// them, and requests on open connections, however many, none.
class BurstEnd {
  public:
    static void opened() {
        const int now = open_.fetch_add(1, std::memory_order_relaxed) + 1;
        int peak = peak_.load(std::memory_order_relaxed);
        while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }

    static void closed() {
        const int now = open_.fetch_sub(1, std::memory_order_relaxed) - 1;
        int ended = ended_.fetch_add(1, std::memory_order_relaxed) + 1;
        const int peak = peak_.load(std::memory_order_relaxed);
        if (now > peak / 4) return;
        if (peak < bar_.load(std::memory_order_relaxed) && ended < kBurst) return;
        // One of the connections that see the fall returns the memory.
        if (!ended_.compare_exchange_strong(ended, 0, std::memory_order_relaxed)) return;
        peak_.store(now, std::memory_order_relaxed);
        bar_.store(now >= kTail ? kTail : kBurst, std::memory_order_relaxed);
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
    }

  private:
    static constexpr int kBurst = 32;
    static constexpr int kTail = 4;
    static inline std::atomic<int> open_{0};
    static inline std::atomic<int> peak_{0};
    static inline std::atomic<int> ended_{0};     // connections ended since the last return
    static inline std::atomic<int> bar_{kBurst};  // the peak after which a fall counts
};

void appendHeaderText(std::string& out, std::string_view text) {
    for (;;) {
        std::size_t lineBreak = text.find_first_of("\r\n");
        out.append(text.substr(0, lineBreak));
        if (lineBreak == std::string_view::npos) return;
        out += ' ';
        text.remove_prefix(lineBreak + 1);
    }
}

class Connection : public BodySource, public ResponseSink {
  public:
    explicit Connection(tcp::socket socket) : socket_(std::move(socket)) {
        BurstEnd::opened();
        error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        auto endpoint = socket_.remote_endpoint(ec);
        if (ec)
            peer_.error = ec.message();
        else
            peer_.endpoint = endpoint;
    }
    ~Connection() override { BurstEnd::closed(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    asio::awaitable<void> run(const Router& router) {
        for (;;) {
            // An idle connection does not keep the room a large header took.
            if (buffer_.capacity() > 64 * 1024 && buffer_.size() < 16 * 1024)
                buffer_.shrink_to_fit();
            parser_.emplace();
            parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
            parser_->body_limit(boost::none);
            error_code ec = co_await readHeader();
            if (ec) {
                if (ec == http::error::header_limit)
                    co_await plainAnswer("431 Request Header Fields Too Large");
                else if (&ec.category() ==
                             &http::make_error_code(http::error::bad_target).category() &&
                         ec != http::error::end_of_stream && ec != http::error::partial_message)
                    co_await plainAnswer("400 Bad Request");
                break;
            }
            if (!co_await serveOne(router)) break;
        }
        co_await closeGently();
    }

    // Stops sending, discards what the client still sends (within the linger
    // bounds) until it closes, then closes.
    asio::awaitable<void> closeGently() {
        using namespace asio::experimental::awaitable_operators;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        // A connection may linger for kLingerTime: it keeps no buffer meanwhile.
        parser_.reset();
        buffer_.clear();
        buffer_.shrink_to_fit();
        pending_ = std::string();
        const auto giveUp = std::chrono::steady_clock::now() + kLingerTime;
        asio::steady_timer timer(socket_.get_executor());
        for (std::uint64_t discarded = 0; discarded < kLingerBytes;) {
            timer.expires_at(std::min(giveUp, std::chrono::steady_clock::now() + kLingerIdle));
            auto read = socket_.async_read_some(discardBuffer(), tuple);
            auto wait = timer.async_wait(tuple);
            auto first = co_await (std::move(read) || std::move(wait));
            if (first.index() != 0) break;  // out of time
            auto [ec, n] = std::get<0>(first);
            if (ec) break;  // the client closed (or reset) its side
            discarded += n;
        }
        socket_.close(ignored);
    }

    // Reads a request header into the parser. The header is first gathered
    // whole and checked: at most kMaxHeaderBytes, no line longer than the
    // header store takes (64 KiB) and no folded lines, so the parser never
    // meets a field it cannot store.
    asio::awaitable<error_code> readHeader() {
        std::size_t scanned = 0;
        std::size_t end;
        for (;;) {
            std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            end = data.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
            if (end != std::string_view::npos) break;
            scanned = data.size();
            if (scanned > kMaxHeaderBytes) co_return http::error::header_limit;
            auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(16 * 1024), tuple);
            if (ec == asio::error::eof && buffer_.size() == 0) co_return http::error::end_of_stream;
            if (ec == asio::error::eof) co_return http::error::partial_message;
            if (ec) co_return ec;
            buffer_.commit(n);
        }
        if (end + 4 > kMaxHeaderBytes) co_return http::error::header_limit;
        std::string_view header(static_cast<const char*>(buffer_.data().data()), end + 2);
        for (std::size_t pos = 0; pos < header.size();) {
            std::size_t eol = header.find("\r\n", pos);
            if (eol - pos > kMaxFieldLine) co_return http::error::header_limit;
            if (pos > 0 && (header[pos] == ' ' || header[pos] == '\t'))
                co_return http::error::bad_field;
            pos = eol + 2;
        }
        error_code ec;
        while (!parser_->is_header_done()) {
            std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_buffer) ec = {};
            if (ec || used == 0) break;
        }
        if (!ec && !parser_->is_header_done()) ec = http::error::partial_message;
        co_return ec;
    }

    // BodySource. A body with a Content-Length is handed over as it is:
    // first what the header's read brought along, then straight from the
    // socket into the caller's buffer, never past the body's end. A chunked
    // body goes through the parser.
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override {
        ec = {};
        if (failed_) {
            ec = asio::error::broken_pipe;
            co_return 0;
        }
        if (done() || buffer.size() == 0) co_return 0;
        if (expectContinue_ && !continueSent_) {
            continueSent_ = true;
            static const std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [wec, w] = co_await asio::async_write(socket_, asio::buffer(cont), tuple);
            if (wec) {
                failed_ = true;
                ec = wec;
                co_return 0;
            }
        }
        if (chunked_) co_return co_await readChunked(buffer, ec);
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bodyLeft_));
        if (buffer_.size() > 0) {
            std::size_t n = asio::buffer_copy(asio::buffer(buffer.data(), want), buffer_.data());
            buffer_.consume(n);
            bodyLeft_ -= n;
            co_return n;
        }
        auto [rec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), want), tuple);
        if (rec) {
            failed_ = true;
            // As the parser reports it: the body ended before its announced length.
            ec = rec == asio::error::eof ? error_code(http::error::partial_message) : rec;
            co_return 0;
        }
        bodyLeft_ -= n;
        co_return n;
    }

    asio::awaitable<std::size_t> readChunked(asio::mutable_buffer buffer, error_code& ec) {
        auto& body = parser_->get().body();
        body.data = buffer.data();
        body.size = buffer.size();
        body.more = true;
        // The parser reads into the connection's buffer: let it take large pieces.
        buffer_.reserve(kChunkedReadSize);
        while (body.size == buffer.size() && !parser_->is_done()) {
            auto [rec, n] = co_await http::async_read_some(socket_, buffer_, *parser_, tuple);
            if (rec == http::error::need_buffer) break;
            if (rec) {
                failed_ = true;
                ec = rec;
                break;
            }
        }
        std::size_t got = buffer.size() - body.size;
        body.data = nullptr;
        body.size = 0;
        co_return got;
    }

    bool done() const override { return chunked_ ? parser_->is_done() : bodyLeft_ == 0; }

    // ResponseSink
    asio::awaitable<bool> writeHeader(http::response_header<>& h) override {
        if (failed_) co_return false;
        pending_ = "HTTP/1.1 ";
        pending_ += std::to_string(h.result_int());
        pending_ += ' ';
        appendHeaderText(pending_,
                         h.reason().empty() ? http::obsolete_reason(h.result()) : h.reason());
        pending_ += "\r\n";
        // Date and "Connection: close" come last, as if set on the header,
        // but are written straight into the text.
        bool close = closeAfter();
        bool dated = false;
        for (const auto& f : h) {
            if (close && f.name() == http::field::connection) continue;
            dated = dated || f.name() == http::field::date;
            appendHeaderText(pending_, f.name_string());
            pending_ += ": ";
            appendHeaderText(pending_, f.value());
            pending_ += "\r\n";
        }
        if (!dated) {
            pending_ += "Date: ";
            pending_ += httpDate();
            pending_ += "\r\n";
        }
        if (close) pending_ += "Connection: close\r\n";
        pending_ += "\r\n";
        co_return true;  // goes out with the first piece of body, or when the handler ends
    }

    asio::awaitable<bool> writeBody(asio::const_buffer data) override {
        if (failed_) co_return false;
        std::array<asio::const_buffer, 2> bufs{asio::buffer(pending_), data};
        auto [ec, n] = co_await asio::async_write(socket_, bufs, tuple);
        pending_.clear();
        if (ec) failed_ = true;
        co_return !ec;
    }

    // Files go from the page cache to the socket without a copy through this
    // process. The header waits in the socket for the file's first bytes
    // (MSG_MORE), so a small file leaves in one segment with it.
    asio::awaitable<bool> writeFile(int fd, std::uint64_t offset, std::uint64_t length) override {
        if (!co_await flush(MSG_MORE)) co_return false;
        error_code ec;
        if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
        if (ec) co_return co_await ResponseSink::writeFile(fd, offset, length);
        auto executor = co_await asio::this_coro::executor;
        auto from = static_cast<off_t>(offset);
        std::uint64_t sinceYield = 0;
        while (length > 0) {
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(length, kSendfileSlice));
            ssize_t n = ::sendfile(socket_.native_handle(), fd, &from, want);
            if (n > 0) {
                length -= static_cast<std::uint64_t>(n);
                // Sending on and on while the client keeps up would hold up other connections.
                if ((sinceYield += static_cast<std::uint64_t>(n)) >= kSendfileSlice) {
                    sinceYield = 0;
                    co_await asio::post(executor, asio::use_awaitable);
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                auto [wec] = co_await socket_.async_wait(tcp::socket::wait_write, tuple);
                if (wec) {
                    failed_ = true;
                    co_return false;
                }
                continue;
            }
            if (n < 0 && (errno == EINVAL || errno == ENOSYS))  // a file sendfile cannot read
                co_return co_await ResponseSink::writeFile(fd, static_cast<std::uint64_t>(from),
                                                           length);
            co_return false;  // the file shrank or failed, or the connection did
        }
        co_return true;
    }

  private:
    tcp::socket socket_;
    Peer peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::string pending_;         // header text not yet written
    bool chunked_ = false;        // the body is read through the parser
    std::uint64_t bodyLeft_ = 0;  // of a body with a Content-Length
    bool keepAlive_ = true;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool failed_ = false;

    // Whether the connection ends after this answer, as far as is known when its header goes out.
    bool closeAfter() const {
        return !keepAlive_ || (expectContinue_ && !continueSent_ && !done());
    }

    asio::awaitable<bool> flush(asio::socket_base::message_flags flags = 0) {
        if (pending_.empty() || failed_) co_return !failed_;
        for (std::size_t sent = 0; sent < pending_.size() && !failed_;) {
            auto [ec, n] = co_await socket_.async_send(asio::buffer(pending_) + sent, flags, tuple);
            sent += n;
            failed_ = static_cast<bool>(ec);
        }
        pending_.clear();
        co_return !failed_;
    }

    asio::awaitable<void> plainAnswer(std::string_view statusLine) {
        std::string text = "HTTP/1.1 ";
        text += statusLine;
        text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
        text += statusLine;
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(text), tuple);
        if (ec) failed_ = true;
    }

    // Serves the request whose header was just read. Returns whether the connection goes on.
    asio::awaitable<bool> serveOne(const Router& router) {
        auto& header = parser_->get();
        keepAlive_ = parser_->keep_alive();
        chunked_ = parser_->chunked();
        bodyLeft_ = chunked_ || parser_->is_done() ? 0 : parser_->content_length().value_or(0);
        auto expect = header.find(http::field::expect);
        expectContinue_ = expect != header.end() &&
                          beast::iequals(expect->value(), "100-continue") && header.version() >= 11;
        continueSent_ = false;

        Response res(*this, header.method() == http::verb::head);
        // The parser needs the header no more: the request takes it over.
        Request req(std::move(header.base()), peer_, this);
        bool threw = false;
        try {
            co_await router.serve(req, res);
        } catch (const std::exception& e) {
            logf("handler failed:", e.what());
            threw = true;
        }
        if (threw) {
            if (!res.headerSent()) {
                res.header() = {};
                res.set(http::field::content_type, "text/plain; charset=utf-8");
                co_await res.send(http::status::internal_server_error, "internal error\n");
            } else {
                res.closeConnection();
            }
        }
        if (!res.headerSent()) co_await res.send(http::status::ok, {});
        if (!co_await flush()) co_return false;
        if (failed_ || res.closeRequested() || res.incomplete() || closeAfter()) co_return false;
        co_return done() || co_await drainBody();
    }

    // Discards what the handler left of the body, so the next request starts in the right place.
    asio::awaitable<bool> drainBody() {
        std::array<char, 16 * 1024> scratch;
        std::uint64_t drained = 0;
        while (!done()) {
            error_code ec;
            std::size_t n = co_await readSome(asio::buffer(scratch), ec);
            if (ec) co_return false;
            drained += n;
            if (drained > kMaxDrain) co_return false;
        }
        co_return true;
    }
};

}  // namespace

bool openListener(tcp::acceptor& acceptor, const std::string& port, std::string& error) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
        error = "listen tcp 0.0.0.0:" + port + ": invalid port \"" + port + "\"";
        return false;
    }
    auto portNumber = static_cast<unsigned short>(value);
    error_code err;
    acceptor.open(tcp::v6(), err);
    if (!err) {
        // One socket for both families: IPv4 peers arrive as mapped addresses.
        acceptor.set_option(asio::ip::v6_only(false), err);
        if (!err) acceptor.set_option(tcp::acceptor::reuse_address(true), err);
        if (!err) acceptor.bind(tcp::endpoint(tcp::v6(), portNumber), err);
        if (err) {
            error_code ignored;
            acceptor.close(ignored);
        }
    }
    if (err && !acceptor.is_open()) {
        error_code v4err;
        acceptor.open(tcp::v4(), v4err);
        if (!v4err) acceptor.set_option(tcp::acceptor::reuse_address(true), v4err);
        if (!v4err) acceptor.bind(tcp::endpoint(tcp::v4(), portNumber), v4err);
        // Keep the first error when IPv6 exists but the port is taken.
        if (!v4err) {
            err = {};
        } else {
            error_code ignored;
            acceptor.close(ignored);
            if (err == asio::error::address_family_not_supported) err = v4err;
        }
    }
    if (!err) acceptor.listen(asio::socket_base::max_listen_connections, err);
    if (err) {
        error = "listen tcp 0.0.0.0:" + port + ": " + err.message();
        return false;
    }
    return true;
}

asio::awaitable<void> serveHttp(tcp::acceptor& acceptor, const Router& router,
                                std::vector<asio::io_context*> loops) {
    auto executor = co_await asio::this_coro::executor;
    AcceptBackoff backoff;
    std::size_t next = 0;
    for (;;) {
        asio::any_io_executor home = executor;
        if (!loops.empty()) home = loops[next++ % loops.size()]->get_executor();
        auto [ec, socket] = co_await acceptor.async_accept(home, tuple);
        if (ec) {
            // Out of descriptors the next accept fails at once as well: wait,
            // longer each time, and write one record per wait.
            logf("http: Accept error:", ec.message());
            asio::steady_timer pause(executor, backoff.next());
            co_await pause.async_wait(tuple);
            continue;
        }
        backoff.reset();
        serveConnection(std::move(socket), router);
    }
}

void serveConnection(tcp::socket socket, const Router& router) {
    // No strand: the loop is run by one thread, which already keeps the
    // connection's completions apart, and a strand would cost a lock and a
    // hand-off on every one of them.
    auto executor = socket.get_executor();
    auto conn = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(
        executor, [conn, &router]() { return conn->run(router); },
        [](std::exception_ptr e) {
            // A failure inside one connection ends that connection only.
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                logf("http: connection failed:", ex.what());
            }
        });
}

}  // namespace qweb
