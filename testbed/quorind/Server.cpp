/*
 * Serves the daemon's Unix socket with asynchronous operations on one io_context. The server
 * accepts a client, hands the socket to a Connection and accepts the next one. The connection
 * feeds what it reads to an incremental JSON parser until one value is complete, records the raw
 * bytes, has the simulation work out the answer, and lets the script decide how that answer goes
 * out: whole, in pieces, replaced or not at all. The server and the simulation are held by
 * reference and have to outlive the connections.
 */
#include "Server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "Functions.hpp"
#include "JsonText.hpp"
#include "Script.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using stream_protocol = asio::local::stream_protocol;
using boost::system::error_code;

namespace quorind {
namespace {

// A command larger than this is refused rather than buffered for ever.
constexpr std::size_t maxCommandBytes = 16 * 1024 * 1024;

constexpr std::string_view garbageAnswer = "this is not JSON <html>\n";

// One client connection: read one JSON command, answer it as the script says,
// close. The object lives as long as one of its operations is pending.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // The timer takes its executor from socket_, not from the moved-from parameter, which works
    // because socket_ is declared before timer_.
    Connection(stream_protocol::socket socket, Server& server)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server) {}

    // Reading cannot begin in the constructor: shared_from_this needs a shared_ptr that already
    // owns the object.
    void start() { readCommand(); }

  private:
    void readCommand() {
        socket_.async_read_some(
            asio::buffer(chunk_),
            [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
    }

    void onRead(error_code ec, std::size_t n) {
        if (ec) {
            // The client left before a whole command arrived.
            if (!received_.empty()) server_.record(received_);
            return;
        }
        error_code parseError;
        // The parser keeps its state between chunks, so a command may arrive in several reads. It
        // stops after the complete value; used then leaves out whatever follows it in the chunk,
        // and the record file gets the command alone. On a parse error the whole chunk is
        // recorded.
        const auto used = parser_.write_some(chunk_.data(), n, parseError);
        received_.append(chunk_.data(), parseError ? n : used);
        if (parseError) {
            server_.record(received_);
            // No command name is known at this point, so "*" selects the script's general entry.
            answerWith("*", json::serialize(json::object{
                                {"success", false},
                                {"error", "invalid JSON command: " + parseError.message()}}));
            return;
        }
        if (!parser_.done()) {
            // The size is tested after a chunk was added, so the buffer can pass the limit by up
            // to one chunk of 4096 bytes.
            if (received_.size() > maxCommandBytes) {
                server_.record(received_);
                answerWith("*", R"({"success":false,"error":"command too large"})");
                return;
            }
            readCommand();
            return;
        }
        // The command is recorded before it is answered, so a client that has its answer can
        // already find the command in the record file.
        server_.record(received_);
        handleCommand(parser_.release());
    }

    void handleCommand(const json::value& command) {
        const auto* obj = command.if_object();
        const auto* name = obj ? obj->if_contains("command") : nullptr;
        if (!name || !name->is_string()) {
            answerWith(
                "*",
                R"({"success":false,"error":"a command is an object with a string \"command\""})");
            return;
        }
        const std::string commandName(name->get_string());
        if (server_.options().verbose) std::cerr << "quorind-standin: " << received_ << '\n';

        json::object params;
        if (const auto* p = obj->if_contains("params")) {
            // A missing or null "params" counts as an empty object; another type is refused before
            // the simulation sees the command.
            if (!p->is_object() && !p->is_null()) {
                answerWith(commandName,
                           R"({"success":false,"error":"\"params\" must be an object"})");
                return;
            }
            if (p->is_object()) params = p->get_object();
        }
        // The regular answer is worked out even when the script replaces it,
        // so that the simulation's state follows every command it receives.
        const auto answer = commandName == "self_get_doc_info"
                                ? functionListAnswer()
                                : server_.simulation().execute(commandName, params);
        answerWith(commandName, toJsonText(answer));
    }

    void answerWith(const std::string& commandName, std::string regular) {
        // The script is consulted once per answer, so a change to the file takes effect with the
        // next command.
        const auto b = behaviourFor(server_.options().scriptPath, commandName);
        delay_ = b.delay;
        switch (b.mode) {
            case Mode::Normal:
                answer_ = std::move(regular);
                splitAnswer(1);
                break;
            case Mode::Pieces:
                answer_ = b.raw.value_or(std::move(regular));
                splitAnswer(b.pieces);
                break;
            case Mode::Raw:
                answer_ = *b.raw;
                splitAnswer(1);
                break;
            case Mode::Garbage:
                answer_ = b.raw.value_or(std::string(garbageAnswer));
                splitAnswer(1);
                break;
            case Mode::Close:
                break;  // no pieces: closes after the delay
            case Mode::Hang:
                // Hang returns before writeNext, so the scripted delay plays no part in this mode.
                waitForClientClose();
                return;
        }
        writeNext();
    }

    // Cuts answer_ into count ranges whose lengths differ by at most one byte: 10 bytes in 3
    // pieces end at 3, 6 and 10. The clamp keeps pieces from being empty, so 2 bytes asked for in
    // 5 pieces give 2; an empty answer gives one empty piece.
    void splitAnswer(int count) {
        const std::size_t n = std::clamp<std::size_t>(static_cast<std::size_t>(count), 1,
                                                      std::max<std::size_t>(answer_.size(), 1));
        std::size_t start = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t end = answer_.size() * (i + 1) / n;
            pieces_.emplace_back(start, end - start);
            start = end;
        }
    }

    // Waits the scripted delay, writes the next piece, and closes after the last.
    void writeNext() {
        if (delay_.count() > 0) {
            timer_.expires_after(delay_);
            timer_.async_wait([self = shared_from_this()](error_code ec) {
                if (!ec) self->writePiece();
            });
        } else {
            writePiece();
        }
    }

    void writePiece() {
        // This holds on entry in Close mode, where no pieces were made; after a written piece the
        // handler below does the closing.
        if (nextPiece_ == pieces_.size()) {
            close();
            return;
        }
        const auto [offset, length] = pieces_[nextPiece_++];
        // The buffer points into answer_, which therefore must stay unchanged until the write
        // completes; the captured self keeps it alive.
        asio::async_write(socket_, asio::buffer(answer_.data() + offset, length),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return;
                              if (self->nextPiece_ == self->pieces_.size())
                                  self->close();
                              else
                                  self->writeNext();
                          });
    }

    void close() {
        // The client may have gone already, so errors from the shutdown and the close have no
        // consequence.
        error_code ignored;
        socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // Holds the connection without answering; whatever the client still sends
    // is discarded until it closes its side.
    void waitForClientClose() {
        socket_.async_read_some(asio::buffer(chunk_),
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    // An error, which includes the client's end of file, ends the
                                    // chain; the last shared_ptr goes with it and the destructor
                                    // closes the socket.
                                    if (!ec) self->waitForClientClose();
                                });
    }

    stream_protocol::socket socket_;
    asio::steady_timer timer_;
    Server& server_;
    std::array<char, 4096> chunk_{};
    std::string received_;
    json::stream_parser parser_;
    std::string answer_;
    // Offset and length of each piece within answer_.
    std::vector<std::pair<std::size_t, std::size_t>> pieces_;
    std::size_t nextPiece_ = 0;
    std::chrono::milliseconds delay_{0};
};

}  // namespace

void removeStaleSocket(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link at the path is refused below even
    // when it points to a socket.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return;
    if (!fs::is_socket(status)) throw std::runtime_error(path + " exists and is not a socket");
    asio::io_context probeContext;
    stream_protocol::socket probe(probeContext);
    error_code connectError;
    // A successful connection proves that a daemon is listening; a failed one is taken to mean
    // that the file was left behind.
    probe.connect(stream_protocol::endpoint(path), connectError);
    if (!connectError) throw std::runtime_error("a daemon is already listening on " + path);
    fs::remove(path);
}

Server::Server(asio::io_context& io, ServerOptions options, Simulation& simulation)
    : options_(std::move(options)), simulation_(simulation), acceptor_(io), acceptRetry_(io) {
    // bind fails while a file exists at the path, so the cleanup has to come first. Clients can
    // connect as soon as listen returns and wait in the backlog until start() is called.
    removeStaleSocket(options_.socketPath);
    const stream_protocol::endpoint endpoint(options_.socketPath);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

void Server::start() {
    accept();
}

void Server::accept() {
    acceptor_.async_accept([this](error_code ec, stream_protocol::socket socket) {
        if (!ec) {
            // The temporary shared_ptr ends with this statement; the read that start() begins
            // holds the connection from then on.
            std::make_shared<Connection>(std::move(socket), *this)->start();
            accept();
            return;
        }
        // Closing or destroying the acceptor cancels the accept, and the handler must then return
        // without touching this.
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors, for instance: try again shortly rather than spin.
        std::cerr << "quorind-standin: accept: " << ec.message() << '\n';
        acceptRetry_.expires_after(std::chrono::milliseconds(100));
        acceptRetry_.async_wait([this](error_code timerError) {
            if (!timerError) accept();
        });
    });
}

void Server::record(std::string_view command) const {
    if (options_.recordPath.empty()) return;
    // Opening the file for each command lets a test remove or replace it while the daemon runs.
    std::ofstream out(options_.recordPath, std::ios::binary | std::ios::app);
    out.write(command.data(), static_cast<std::streamsize>(command.size()));
    out.put('\n');
    out.flush();
    // Testing after the flush also catches errors that appear when the buffered bytes are written
    // out.
    if (!out) std::cerr << "quorind-standin: cannot write " << options_.recordPath << '\n';
}

}  // namespace quorind
