// The download client of gateway_limits.sh: one HTTP/1.1 GET over loopback,
// the body written into a file in 256 KiB pieces, as loopback_copy's reader
// does, so that the download row compares the servers and not the clients
// (curl hands its writer 16 KiB at a time).
//
// usage: http_fetch <port> <path> <destination>
// Exits 0 when the answer is 200 with a body of exactly its Content-Length.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "transfer_io.hpp"

namespace {

using bench::kPiece;
using bench::writeAll;

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

// The header block's length and the body length it announces, once the
// buffer holds the whole block; 0 while it does not.
std::size_t headerEnd(std::string_view received, long long& contentLength) {
    const std::size_t end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    const std::string_view header = received.substr(0, end + 2);
    if (!header.starts_with("HTTP/1.1 200 ")) return std::string_view::npos;
    const std::size_t at = header.find("\r\nContent-Length: ");
    contentLength = at == std::string_view::npos ? -1 : std::atoll(header.data() + at + 18);
    return end + 4;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <port> <path> <destination>\n", argv[0]);
        return 2;
    }
    int conn = connectLoopback(std::atoi(argv[1]));
    int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (conn < 0 || out < 0) return 1;
    const std::string request =
        std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (!writeAll(conn, request.data(), request.size())) return 1;

    std::vector<char> buf(kPiece);
    std::string head;
    long long expected = -1;
    long long body = 0;
    bool inBody = false;
    for (;;) {
        ssize_t n = ::read(conn, buf.data(), buf.size());
        if (n < 0) return 1;
        if (n == 0) break;
        const char* data = buf.data();
        std::size_t size = static_cast<std::size_t>(n);
        if (!inBody) {
            head.append(data, size);
            const std::size_t end = headerEnd(head, expected);
            if (end == std::string::npos) return 1;  // not a 200
            if (end == 0) continue;
            inBody = true;
            data = head.data() + end;
            size = head.size() - end;
        }
        if (!writeAll(out, data, size)) return 1;
        body += static_cast<long long>(size);
    }
    ::close(conn);
    return inBody && body == expected && ::close(out) == 0 ? 0 : 1;
}
