#include "Sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

namespace support {

namespace {

// The port of a socket bound to port 0 of `address`; 0 when that fails.
template <class Address>
int boundPort(int family, Address address) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        if constexpr (std::is_same_v<Address, sockaddr_in6>)
            port = ntohs(address.sin6_port);
        else
            port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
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
    // The IPv6 wildcard covers IPv4 too, so the port suits a server on either;
    // a system without IPv6 falls back to IPv4's loopback.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (const int port = boundPort(AF_INET6, any)) return port;
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (const int port = boundPort(AF_INET, loopback)) return port;
    throw std::runtime_error("no free port");
}

int connectLoopback(int port, const char* from, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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
