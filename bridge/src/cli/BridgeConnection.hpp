// The command-line tool's connection to the bridge and its exit statuses,
// shared by its commands.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "VelkorFraming.hpp"
#include "VelkorMessage.pb.h"

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitTxFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConnection = 3;
constexpr int kExitRefused = 4;

// One blocking connection speaking the length-prefixed protocol.
class BridgeConnection {
  public:
    ~BridgeConnection() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool open(const std::string& host, uint16_t port, std::string& error) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
            error = "not a numeric IPv4 address: " + host;
            return false;
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            error = std::string("cannot connect to ") + host + ":" + std::to_string(port) + ": " +
                    std::strerror(errno);
            return false;
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }

    // Waits until the bridge sends something (or closes the connection),
    // with the signals of `mask` deliverable only meanwhile: false when one of
    // them interrupted the wait.
    bool waitReadable(const sigset_t& mask) {
        if (reader_.hasFrame()) return true;
        pollfd pfd{fd_, POLLIN, 0};
        return ::ppoll(&pfd, 1, nullptr, &mask) > 0;
    }

    bool send(const VelkorMessage& message) {
        const auto frame = velkor::encodeFrame(message);
        return frame && writeAll(frame->data(), frame->size());
    }

    // The next message, or nullopt on timeout, close or an undecodable frame.
    std::optional<VelkorMessage> receive(
        std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::optional<std::span<const uint8_t>> frame;
        while (!(frame = reader_.next()))
            if (!readSome(deadline)) return std::nullopt;
        const auto body = velkor::FrameReader::bodyOf(*frame);
        VelkorMessage message;
        if (!velkor::decodeBody(body.data(), body.size(), message)) return std::nullopt;
        return message;
    }

  private:
    bool writeAll(const uint8_t* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads what the bridge has sent into the reader; false on timeout or close.
    bool readSome(std::optional<std::chrono::steady_clock::time_point> deadline) {
        for (;;) {
            int waitMs = -1;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                waitMs = static_cast<int>(left.count());
            }
            pollfd pfd{fd_, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, waitMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            const auto room = reader_.room();
            const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            reader_.received(static_cast<std::size_t>(n));
            return true;
        }
    }

    int fd_ = -1;
    velkor::FrameReader reader_;
};

}  // namespace cli
