#include "Sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

namespace support {

namespace {

// Whether a socket can be bound to `address` (its port included).
template <class Address>
bool bindable(int family, Address address) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Whether nothing uses the port: the IPv6 wildcard covers IPv4 too, so the
// port suits a server on either; a system without IPv6 asks IPv4's wildcard.
bool unused(int port) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (bindable(AF_INET6, any6)) return true;
    if (errno != EAFNOSUPPORT) return false;
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(static_cast<std::uint16_t>(port));
    return bindable(AF_INET, any4);
}

// The ports the kernel hands out as the local ends of connections.
std::pair<int, int> ephemeralRange() {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768;
    int high = 60999;
    file >> low >> high;
    return {low, high};
}

// While nothing listens on a port that the system's ephemeral range also
// hands out, a loopback connect can pick that very port as its own and
// connect to itself (TCP's simultaneous open). Such a "connection" answers
// every request with the request.
bool connectedToItself(int fd) {
    sockaddr_in own{};
    sockaddr_in other{};
    socklen_t ownLength = sizeof own;
    socklen_t otherLength = sizeof other;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 &&
           ::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &otherLength) == 0 &&
           own.sin_port == other.sin_port && own.sin_addr.s_addr == other.sin_addr.s_addr;
}

}  // namespace

int freePort() {
    // Outside the ephemeral range: a client that connects while its server
    // is still starting could otherwise be given the server's port as its
    // own end, and then the server could not bind it. Above the range where
    // it leaves room (61000-65535 by default), else below it.
    const auto [low, high] = ephemeralRange();
    constexpr int kLowest = 10000;
    constexpr int kRoom = 1000;
    const bool above = 65535 - high >= kRoom;
    const int first = above ? high + 1 : kLowest;
    const int last = above ? 65535 : low - 1;
    if (last - first + 1 < kRoom) throw std::runtime_error("no ports outside the ephemeral range");
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(first, last);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = pick(random);
        if (unused(port)) return port;
    }
    throw std::runtime_error("no free port");
}

int connectLoopback(int port, const char* from, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // The local port is chosen by connect, not by bind: bind takes no port
    // that a closed connection still holds (TIME_WAIT), and a churn test
    // closes thousands, which would use up the ephemeral ports within a few
    // runs of it.
    const int late = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
        connectedToItself(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace support
