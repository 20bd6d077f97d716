// A minimal daemon for the gateway benchmarks: it answers every command at
// once with a fixed text, so that what is measured is the gateway, not the
// daemon. One thread, epoll, non-blocking sockets. The command "shutdown" is
// never answered (the connection is held), for the commands-in-flight row.
//
// usage: mini_quorind <socket-path>
// Prints "ready" once it listens; SIGTERM ends it.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr std::string_view kFunctions =
    R"({"Commands":[{"function_name":"psu_info_get","parameters":[]},)"
    R"({"function_name":"shutdown","parameters":[]}]})";
constexpr std::string_view kPsuInfo =
    R"({"success":true,"voltage":12.5,"current":1.25,"on":true,"limit_current":5,"limit_voltage":30})";
constexpr std::string_view kSuccess = R"({"success":true})";

// True once `text` holds one complete JSON object (braces balanced outside strings).
bool complete(std::string_view text) {
    int depth = 0;
    bool inString = false, escaped = false, started = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{') {
            ++depth;
            started = true;
        } else if (c == '}') {
            --depth;
        }
    }
    return started && depth == 0;
}

std::string_view answerFor(std::string_view command) {
    if (command.find(R"("self_get_doc_info")") != std::string_view::npos) return kFunctions;
    if (command.find(R"("shutdown")") != std::string_view::npos) return {};
    if (command.find(R"("psu_info_get")") != std::string_view::npos) return kPsuInfo;
    return kSuccess;
}

void answer(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) break;  // a small answer fits the socket buffer; a failure ends the exchange
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <socket-path>\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    ::unlink(argv[1]);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4096) != 0) {
        std::perror("listen");
        return 1;
    }
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::printf("ready\n");
    std::fflush(stdout);

    std::unordered_map<int, std::string> pending;
    epoll_event events[256];
    char buf[16384];
    for (;;) {
        int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                int c;
                while ((c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >=
                       0) {
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    pending[c];
                }
                continue;
            }
            std::string& text = pending[fd];
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) text.append(buf, static_cast<std::size_t>(got));
            bool closeIt = got == 0 || (got < 0 && errno != EAGAIN);
            if (!closeIt && complete(text)) {
                std::string_view reply = answerFor(text);
                if (reply.empty()) {
                    text.clear();  // held: never answered
                    continue;
                }
                answer(fd, reply);
                closeIt = true;
            }
            if (closeIt) {
                pending.erase(fd);
                ::close(fd);  // also leaves the epoll set
            }
        }
    }
}
