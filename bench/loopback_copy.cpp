// The reference for the gateway's file transfers: the same bytes sent through
// a loopback TCP connection, read from one file and written into another, in
// 256 KiB pieces. `copies` transfers run at once, one pair of threads each.
//
// usage: loopback_copy <source> <destination-prefix> <copies>
// Destinations are <destination-prefix>.0, .1, ...; prints the seconds taken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "transfer_io.hpp"

namespace {

using bench::kPiece;
using bench::writeAll;

// Copies everything readable from `in` to `out`.
bool pump(int in, int out) {
    std::vector<char> buf(kPiece);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) return true;
        if (n < 0 || !writeAll(out, buf.data(), static_cast<std::size_t>(n))) return false;
    }
}

bool transfer(const char* source, const std::string& destination) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    bool received = false;
    std::thread receiver([&] {
        int conn = ::accept(listener, nullptr, nullptr);
        int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        received = conn >= 0 && out >= 0 && pump(conn, out);
        ::close(out);
        ::close(conn);
    });
    int in = ::open(source, O_RDONLY | O_CLOEXEC);
    int conn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool sent = in >= 0 && ::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                pump(in, conn);
    ::close(conn);
    ::close(in);
    receiver.join();
    ::close(listener);
    return sent && received;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <source> <destination-prefix> <copies>\n", argv[0]);
        return 2;
    }
    int copies = std::atoi(argv[3]);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    std::vector<char> ok(static_cast<std::size_t>(copies), 0);
    for (int i = 0; i < copies; ++i)
        pool.emplace_back([&, i] {
            ok[static_cast<std::size_t>(i)] =
                transfer(argv[1], std::string(argv[2]) + "." + std::to_string(i));
        });
    for (auto& t : pool) t.join();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    for (char good : ok)
        if (!good) return 1;
    std::printf("%.3f\n", took.count());
    return 0;
}
