// Fuzz target for the bridge's input: every input is the byte stream of one
// client on a connection that the bridge's own TCP server takes as a session,
// in process: length framing, decoding, request handling and the answers and
// notifications it writes. The connection is a connected pair of local stream
// sockets rather than TCP (the same reads, writes and closes, without a
// handshake, a port and a TIME_WAIT per input). The device manager's interfaces ("vcan0",
// "vcan1") are datagram sockets in place of CAN sockets, so transmit requests
// run the whole transmit and confirmation path without SocketCAN.
//
// Session ids change from one input to the next, while a request id must carry
// its session's id in its upper half. So that inputs keep their meaning, a
// request id whose upper half is 1 stands for "this session": before sending,
// the harness rewrites it to the session's real id in every frame that
// decodes (other frames go as they are).
//
// Every input runs twice: on devices that confirm a frame once written, and
// on devices with the transmit control's options on (a frame refused for a
// full queue waits, a written one waits for its echo), whose short waits end
// within the input: their sockets take few frames, and no echo ever comes.
//
// The client sends the input, ends its side and reads until the session
// closes. Every whole frame the server writes must decode as a response; a
// session that never closes its end aborts.
//
// Every input runs a third and a fourth time over the WebSocket transport:
// the client upgrades, then sends each length-prefixed piece of the input as
// one WebSocket message, binary and (the same bytes) text. What the server
// sends after its 101 must be WebSocket frames whose data messages decode
// (protobuf or JSON) as responses.
#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CanDeviceManager.hpp"
#include "ConsoleLog.hpp"
#include "TCPServer.hpp"
#include "VelkorFraming.hpp"
#include "WebSocketListener.hpp"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

// Every record's text is built (so its formatting is fuzzed too) and dropped.
// FUZZ_LOG_LEVEL=N builds only records of level N and above: formatting the
// trace and debug records (messages rendered as text) takes more than half of
// an input's time, which a long run spends better on more inputs.
void discardLogRecords() {
    namespace sinks = boost::log::sinks;
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>();
    boost::log::core::get()->add_sink(sink);
    const char* level = std::getenv("FUZZ_LOG_LEVEL");
    setLogLevel(level != nullptr ? std::atoi(level) : 0);
    // The protobuf library's own complaints (invalid UTF-8 in a string
    // field) would fill the run's output with a line per such input.
    google::protobuf::SetLogHandler(nullptr);
}

// Waits short enough to end within an input.
constexpr TransmitOptions kControlled{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};

struct Bridge {
    boost::asio::io_context io;
    // Between inputs nothing may be pending; without this the context would
    // count as stopped and serve no further session.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy =
        boost::asio::make_work_guard(io);
    CanDeviceManager cdm;
    TCPServer server{"127.0.0.1", 0, io, cdm};  // accepts nothing: sessions come from serve()
    WebSocketListener webSockets{"127.0.0.1", 0, io, server, OriginPolicy()};  // likewise
    std::vector<int> devicePeers;  // the far ends of the devices' sockets
    uint32_t sessions = 0;         // accepted so far

    explicit Bridge(TransmitOptions options) : cdm(io, options) {
        cdm.setObserver(server);
        for (const char* name : {"vcan0", "vcan1"}) {
            int pair[2];
            check(
                ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0,
                "socketpair");
            // A queue of a few frames, as a controller's, so that transmit
            // requests in a row find it full.
            if (options.active()) {
                const int bytes = 4096;
                ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
            }
            check(cdm.adopt(name, pair[0]), "adopt");
            devicePeers.push_back(pair[1]);
        }
    }

    // The frames the devices wrote go nowhere.
    bool drainDevices() {
        bool any = false;
        char frame[128];
        for (int fd : devicePeers)
            while (::recv(fd, frame, sizeof frame, 0) > 0) any = true;
        return any;
    }

    // The id the next accepted session gets: numbered from 1, wrapping after 65535.
    uint32_t nextSid() const { return sessions % kMaxSid + 1; }
};

Bridge& bridge(bool controlled) {
    static const bool logging = (discardLogRecords(), true);
    static Bridge plain({});
    static Bridge withControl(kControlled);
    (void)logging;
    return controlled ? withControl : plain;
}

// The input with request ids of session 1 moved to session `sid`.
std::string forSession(const uint8_t* data, std::size_t size, uint32_t sid) {
    std::string out;
    std::size_t pos = 0;
    VelkorMessage message;
    while (size - pos >= velkor::kLengthPrefixSize) {
        const std::size_t length = velkor::bodyLength(data + pos);
        const std::size_t body = pos + velkor::kLengthPrefixSize;
        if (length > velkor::kMaxInboundBody || size - body < length) break;
        auto frame = std::string(reinterpret_cast<const char*>(data + pos), body + length - pos);
        pos = body + length;
        if (velkor::decodeBody(data + body, length, message) && message.has_request() &&
            message.request().requestid() >> 16 == 1) {
            auto* request = message.mutable_request();
            request->set_requestid(sid << 16 | (request->requestid() & 0xFFFF));
            if (auto encoded = velkor::encodeFrame(message))
                frame.assign(encoded->begin(), encoded->end());
        }
        out += frame;
    }
    out.append(reinterpret_cast<const char*>(data + pos), size - pos);
    return out;
}

// A new session on the bridge; returns the client's end (non-blocking). The
// server's end is `serverFd`, closed by the server when the session ends.
int connectClient(Bridge& b, int& serverFd, bool webSocket) {
    int pair[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    boost::asio::ip::tcp::socket socket(b.io);
    socket.assign(boost::asio::ip::tcp::v4(), pair[0]);
    serverFd = pair[0];
    if (webSocket) {
        b.webSockets.serve(std::move(socket));
    } else {
        b.server.serve(std::move(socket));
    }
    ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
    return pair[1];
}

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Sends the input, ends the client's side, and collects what the server
// writes until the session closes.
std::string exchange(Bridge& b, std::string input, bool webSocket = false) {
    int serverFd = -1;
    int fd = connectClient(b, serverFd, webSocket);
    std::string_view rest = input;
    std::string output;
    bool shut = false;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!closed) {
        check(std::chrono::steady_clock::now() < deadline, "the session never closed");
        bool progress = b.io.poll() > 0;
        progress = b.drainDevices() || progress;
        if (!rest.empty()) {
            ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n > 0) {
                rest.remove_prefix(static_cast<std::size_t>(n));
                progress = true;
            } else if (n < 0 && errno != EAGAIN) {
                rest = {};  // the session ended early
            }
        }
        if (rest.empty() && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            output.append(buf, static_cast<std::size_t>(n));
            progress = true;
        } else if (n == 0 || errno != EAGAIN) {
            closed = true;
        }
        if (!progress && !closed) b.io.run_one_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    ++b.sessions;
    // Outstanding completions (device writes, the session's last read) finish,
    // and the session closes its end. Nothing else opens a descriptor
    // meanwhile, so the number stays free until then.
    while (b.io.poll() > 0 || b.drainDevices()) {
    }
    check(!isOpen(serverFd), "the session closes its end");
    return output;
}

// Every whole frame is one response; the last may be cut off by the close.
void checkAnswers(const std::string& output) {
    const auto* data = reinterpret_cast<const uint8_t*>(output.data());
    std::size_t pos = 0;
    VelkorMessage message;
    while (output.size() - pos >= velkor::kLengthPrefixSize) {
        const std::size_t length = velkor::bodyLength(data + pos);
        const std::size_t body = pos + velkor::kLengthPrefixSize;
        if (output.size() - body < length) break;
        check(velkor::decodeBody(data + body, length, message), "an answer decodes");
        check(message.isresponse(), "every answer is a response");
        pos = body + length;
    }
}

// The upgrade request and each length-prefixed piece of input (as forSession
// cut it; a rest that is no whole piece goes as one more) as one masked
// WebSocket message of the given opcode (1 text, 2 binary).
std::string asWebSocket(const std::string& input, uint8_t opcode) {
    std::string out =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    auto message = [&](std::string_view payload) {
        out += static_cast<char>(0x80 | opcode);
        if (payload.size() < 126) {
            out += static_cast<char>(0x80 | payload.size());
        } else {
            out += static_cast<char>(0x80 | 126);
            out += static_cast<char>(payload.size() >> 8);
            out += static_cast<char>(payload.size() & 0xFF);
        }
        out.append(4, '\0');  // a zero mask: the payload goes as it is
        out += payload;
    };
    std::string_view rest = input;
    while (rest.size() >= velkor::kLengthPrefixSize) {
        const std::size_t length =
            velkor::bodyLength(reinterpret_cast<const uint8_t*>(rest.data()));
        if (rest.size() - velkor::kLengthPrefixSize < length) break;
        message(rest.substr(velkor::kLengthPrefixSize, length));
        rest.remove_prefix(velkor::kLengthPrefixSize + length);
    }
    if (!rest.empty()) message(rest.substr(0, 0xFFFF));
    return out;
}

// After the 101 answer, whole frames from the server: data messages decode
// as responses; the last frame may be cut off by the close.
void checkWebSocketAnswers(const std::string& output) {
    const auto headerEnd = output.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return;
    check(output.compare(0, 12, "HTTP/1.1 101") == 0, "the upgrade is taken");
    std::size_t pos = headerEnd + 4;
    VelkorMessage message;
    while (output.size() - pos >= 2) {
        const auto opcode = static_cast<uint8_t>(output[pos]) & 0x0F;
        std::size_t length = static_cast<uint8_t>(output[pos + 1]) & 0x7F;
        std::size_t header = 2;
        check((static_cast<uint8_t>(output[pos + 1]) & 0x80) == 0, "server frames are unmasked");
        if (length == 126) {
            if (output.size() - pos < 4) break;
            length = static_cast<std::size_t>(static_cast<uint8_t>(output[pos + 2])) << 8 |
                     static_cast<uint8_t>(output[pos + 3]);
            header = 4;
        }
        check(length != 127, "no answer needs a 64-bit length");
        if (output.size() - pos - header < length) break;
        const std::string_view payload(output.data() + pos + header, length);
        if (opcode == 1) {
            message.Clear();
            check(google::protobuf::util::JsonStringToMessage(payload, &message).ok(),
                  "a text answer is JSON of a message");
            check(message.isresponse(), "every answer is a response");
        } else if (opcode == 2) {
            check(velkor::decodeBody(reinterpret_cast<const uint8_t*>(payload.data()), length,
                                     message),
                  "a binary answer decodes");
            check(message.isresponse(), "every answer is a response");
        }
        pos += header + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    for (const bool controlled : {false, true}) {
        Bridge& b = bridge(controlled);
        checkAnswers(exchange(b, forSession(data, size, b.nextSid())));
    }
    Bridge& b = bridge(false);
    for (const uint8_t opcode : {2, 1})
        checkWebSocketAnswers(
            exchange(b, asWebSocket(forSession(data, size, b.nextSid()), opcode), true));
    return 0;
}
