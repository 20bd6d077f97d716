#include "SlcanControl.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

namespace support {

SlcanControl::SlcanControl(const std::string& ifName) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = "/run/canvm/" + ifName + ".ctl";
    if (path.size() >= sizeof addr.sun_path)
        throw std::system_error(ENAMETOOLONG, std::generic_category(), path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "connect " + path);
    }
}

SlcanControl::~SlcanControl() {
    ::close(fd_);
}

std::string SlcanControl::ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return "";
    // One answer line per command, in order.
    for (;;) {
        const auto end = unread_.find('\n');
        if (end != std::string::npos) {
            std::string answer = unread_.substr(0, end);
            unread_.erase(0, end + 1);
            return answer;
        }
        char chunk[4096];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) return "";
        unread_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::vector<std::string> SlcanControl::wrote() {
    std::istringstream answer(ask("wrote"));
    std::vector<std::string> items;
    std::string item;
    if (!(answer >> item) || item != "ok") return items;
    while (answer >> item) items.push_back(item);
    return items;
}

std::vector<std::string> SlcanControl::framesWritten(std::size_t count,
                                                     std::chrono::milliseconds quiet) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> frames;
    auto lastNews = Clock::now();
    while (frames.size() < count && Clock::now() - lastNews < quiet) {
        bool news = false;
        for (auto& item : wrote()) {
            if (item.find('#') == std::string::npos) continue;  // a command
            frames.push_back(std::move(item));
            news = true;
        }
        if (news) {
            lastNews = Clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return frames;
}

}  // namespace support
