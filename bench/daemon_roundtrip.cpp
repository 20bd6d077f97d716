// Direct daemon client for the gateway benchmark: `threads` loops, each
// connecting to the daemon socket, writing one command and reading the answer
// until the daemon closes, for `seconds`. Prints the round trips per second
// and the client's own CPU time per round trip.
//
// usage: daemon_roundtrip <socket> <threads> <seconds> <command-json>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool roundTrip(const char* path, const std::string& command) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    char buf[16384];
    std::size_t got = 0;
    ssize_t n;
    while (ok && (n = ::read(fd, buf, sizeof buf)) > 0) got += static_cast<std::size_t>(n);
    ::close(fd);
    return ok && got > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <socket> <threads> <seconds> <command-json>\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    int threads = std::atoi(argv[2]);
    double seconds = std::atof(argv[3]);
    std::string command = argv[4];
    std::atomic<long> done{0}, failed{0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            while (std::chrono::steady_clock::now() < deadline) {
                if (roundTrip(path, command))
                    ++done;
                else
                    ++failed;
            }
        });
    }
    for (auto& t : pool) t.join();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    long total = std::max(done.load(), 1L);
    std::printf(
        "daemon round trips: %ld in %.1f s = %.0f/s (%ld failed), client CPU %.1f us each\n",
        done.load(), seconds, static_cast<double>(done.load()) / seconds, failed.load(),
        cpu * 1e6 / static_cast<double>(total));
    return failed.load() == 0 ? 0 : 1;
}
