#include "ServerHarness.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace harness {

namespace {

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Standard error with standard output, and no clean exit awaited at the end.
support::ChildOptions mergedAndKilled() {
    support::ChildOptions options;
    options.mergeStderr = true;
    options.stopSignal = SIGKILL;
    return options;
}

std::vector<std::string> withServerPath(std::vector<std::string> args) {
    args.insert(args.begin(), serverPath());
    return args;
}

}  // namespace

const char* serverPath() {
    return VELKOR_SERVER_PATH;
}

ServerProcess::ServerProcess(std::vector<std::string> args)
    : ChildProcess(withServerPath(std::move(args)), mergedAndKilled()) {}

std::vector<std::string> Server::args(int port, const std::vector<std::string>& interfaces,
                                      int verbosity, std::vector<std::string> extraArgs) {
    std::vector<std::string> out{
        "--host", "127.0.0.1", "--port", std::to_string(port), "-v", std::to_string(verbosity)};
    for (const auto& name : interfaces) {
        out.push_back("-c");
        out.push_back(name);
    }
    for (auto& arg : extraArgs) out.push_back(std::move(arg));
    return out;
}

Server::Server(const std::vector<std::string>& interfaces, int verbosity,
               std::vector<std::string> extraArgs)
    : port(freePort()), process(args(port, interfaces, verbosity, std::move(extraArgs))) {}

Server::~Server() {
    if (std::uncaught_exceptions() == 0 && !::testing::Test::HasFailure()) return;
    // The end of it: a debug log of a long test is long.
    constexpr std::size_t kShown = 16000;
    const std::string log = process.output();
    const std::string shown = log.size() > kShown ? log.substr(log.size() - kShown) : log;
    std::fprintf(stderr, "---- velkor-server's log (port %d%s) ----\n%s---- end of the log ----\n",
                 port, log.size() > kShown ? ", its end" : "", shown.c_str());
}

Client::Client(int port, int receiveBuffer) {
    const auto deadline = Clock::now() + kWait;
    for (;;) {
        sock = support::connectLoopback(port, "127.0.0.1", receiveBuffer);
        if (sock >= 0) {
            const int one = 1;
            ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return;
        }
        if (Clock::now() >= deadline) throw std::runtime_error("cannot connect to the server");
        std::this_thread::sleep_for(20ms);
    }
}

Client::~Client() {
    if (sock >= 0) ::close(sock);
}

void Client::sendBytes(const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

void Client::sendMessage(const VelkorMessage& message) {
    sendBytes(*velkor::encodeFrame(message));
}

bool Client::readSome(Clock::time_point deadline) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    const auto room = reader.room();
    const ssize_t got = ::recv(sock, room.data(), room.size(), 0);
    if (got <= 0) return false;
    reader.received(static_cast<std::size_t>(got));
    return true;
}

std::optional<velkor::Frame> Client::receiveFrame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto frame = reader.next()) return velkor::Frame(frame->begin(), frame->end());
        if (!readSome(deadline)) return std::nullopt;
    }
}

std::optional<VelkorMessage> Client::receive(std::chrono::milliseconds timeout) {
    auto frame = receiveFrame(timeout);
    if (!frame) return std::nullopt;
    VelkorMessage message;
    if (!velkor::decodeBody(frame->data() + 2, frame->size() - 2, message)) return std::nullopt;
    return message;
}

bool Client::quietFor(std::chrono::milliseconds time) {
    if (reader.pending() > 0) return false;
    pollfd p{sock, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(time.count())) == 0;
}

bool Client::closedByServer(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
        uint8_t buffer[65536];
        const ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
        if (got == 0) return true;
        if (got < 0) return errno == ECONNRESET;
    }
}

void Client::resetConnection() {
    const linger hard{1, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(sock);
    sock = -1;
}

VelkorMessage makeRequest(VelkorMessage_Request_RequestType type, uint32_t requestId,
                          const std::string& ifName) {
    VelkorMessage message;
    auto* request = message.mutable_request();
    request->set_requesttype(type);
    request->set_requestid(requestId);
    request->set_ifname(ifName);
    return message;
}

VelkorMessage makeCanTx(uint32_t requestId, const std::string& ifName, uint32_t canId,
                        const std::string& data, bool canFd, bool eff) {
    VelkorMessage message = makeRequest(VelkorMessage_Request::CAN_TX, requestId, ifName);
    auto* frame = message.mutable_request()->mutable_canframe();
    frame->set_canid(canId);
    frame->set_data(data);
    frame->set_iscanfd(canFd);
    frame->set_iseffframe(eff);
    return message;
}

void Client::request(VelkorMessage_Request_RequestType type, uint32_t requestId,
                     const std::string& ifName) {
    sendMessage(makeRequest(type, requestId, ifName));
}

VelkorMessage Client::call(VelkorMessage_Request_RequestType type, uint32_t requestId,
                           const std::string& ifName) {
    request(type, requestId, ifName);
    auto answer = receive();
    if (!answer) throw std::runtime_error("no answer from the server");
    return *answer;
}

VelkorMessage Client::info() {
    request(VelkorMessage_Request::INFO, 0);
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
        auto message =
            receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!message) break;
        if (message->response().responsetype() == VelkorMessage_Response::INFO) return *message;
    }
    throw std::runtime_error("no INFO answer from the server");
}

uint32_t Client::sid() {
    if (!sessionId) sessionId = info().response().velkorinfo().sessionprefix() >> 16;
    return *sessionId;
}

}  // namespace harness
