// Runs the real quorin-web and the stand-in daemon for a test, and talks HTTP
// to the gateway over loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A fresh directory under /tmp, removed at the end.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = "/tmp/quorin-web-test-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A TCP port that nothing listens on right now.
inline int freePort() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    int port = ntohs(addr.sin6_port);
    ::close(fd);
    return port;
}

// A child process: standard output on a pipe, standard error into a file.
class Process {
  public:
    Process(std::vector<std::string> argv, const fs::path& workDir, const fs::path& errFile,
            std::vector<std::string> prefix = {}) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        argv.insert(argv.begin(), prefix.begin(), prefix.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (err >= 0) ::dup2(err, 2);
            ::close(out[0]);
            ::close(out[1]);
            if (::chdir(workDir.c_str()) != 0) ::_exit(126);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        stdout_ = out[0];
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads standard output until it holds `text`, at most `timeout`.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return false;
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    const std::string& output() const { return output_; }

    // The exit status once the process ended within `timeout`; -1 if it still runs.
    int waitExit(std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (stdout_ >= 0) ::close(stdout_);
        stdout_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string output_;
};

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A TCP connection from `from` (a loopback address) to the gateway.
inline int connectFrom(int port, const char* from = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one response from `pending` + the socket; `head` for answers without a body.
inline bool readReply(int fd, std::string& pending, Reply& reply, bool head = false) {
    auto fill = [&]() {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return false;
    std::istringstream lines(pending.substr(0, end));
    std::string line;
    std::getline(lines, line);
    reply = {};
    reply.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers[name] = value;
    }
    pending.erase(0, end + 4);
    std::size_t length = 0;
    if (!head && reply.status != 304 && reply.status != 204 &&
        reply.headers.count("content-length"))
        length = std::stoull(reply.headers["content-length"]);
    while (pending.size() < length)
        if (!fill()) return false;
    reply.body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
}

struct Request {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool sendBody = true;  // with false, the body's length is announced but nothing is sent

    std::string text() const {
        std::string t = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
        for (const auto& [n, v] : headers) t += n + ": " + v + "\r\n";
        if (!body.empty()) t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        t += "\r\n";
        if (sendBody) t += body;
        return t;
    }
};

// One request on its own connection. Status 0 when the exchange failed.
inline Reply http(int port, const Request& req, const char* from = "127.0.0.1") {
    Reply reply;
    int fd = connectFrom(port, from);
    if (fd < 0) return reply;
    std::string pending;
    if (!sendAll(fd, req.text()) || !readReply(fd, pending, reply, req.method == "HEAD"))
        reply.status = 0;
    ::close(fd);
    return reply;
}

inline Reply get(int port, const std::string& target, const char* from = "127.0.0.1",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http(port, Request{"GET", target, std::move(headers), {}}, from);
}

inline bool portOpen(int port) {
    int fd = connectFrom(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

inline std::string standinPath() {
    return QUORIND_STANDIN;
}
inline std::string gatewayPath() {
    return QUORIN_WEB;
}

// The stand-in daemon and the gateway, each in a temporary working directory.
// The daemon records every command; tests script it through script.json.
class Bench {
  public:
    static constexpr const char* kSerial = "SN-4711";

    Bench() : dir_(), port_(freePort()) {
        fs::create_directories(dir_.path() / "dist");
        fs::create_directories(dir_.path() / "doc");
        fs::create_directories(dir_.path() / "files");
    }

    const fs::path& dir() const { return dir_.path(); }
    int port() const { return port_; }
    fs::path recordFile() const { return dir() / "record.txt"; }
    fs::path scriptFile() const { return dir() / "script.json"; }
    fs::path gatewayLog() const { return dir() / "gateway.err"; }

    // Replaces the daemon's script atomically (it rereads it per command).
    void script(std::string_view json) {
        writeFile(dir() / "script.tmp", json);
        fs::rename(dir() / "script.tmp", scriptFile());
    }

    void startDaemon(std::vector<std::string> prefix = {}) {
        daemon_ = std::make_unique<Process>(
            std::vector<std::string>{standinPath(), "--serial", kSerial, "--record",
                                     recordFile().string(), "--script", scriptFile().string(),
                                     "--files-root", (dir() / "files").string()},
            dir(), dir() / "daemon.err", std::move(prefix));
        if (!daemon_->waitForOutput("ready")) throw std::runtime_error("daemon did not start");
    }
    void stopDaemon() { daemon_.reset(); }

    // Starts the gateway; with `waitReady` returns once it serves HTTP.
    Process& startGateway(std::vector<std::string> args = {}, bool waitReady = true) {
        if (args.empty()) args = {"-port", std::to_string(port_)};
        args.insert(args.begin(), gatewayPath());
        gateway_ = std::make_unique<Process>(args, dir(), gatewayLog());
        if (waitReady) {
            if (!gateway_->waitForOutput("Quorind up, commands available:"))
                throw std::runtime_error("gateway did not see the daemon");
            for (int i = 0; i < 500 && !portOpen(port_); ++i) std::this_thread::sleep_for(10ms);
        }
        return *gateway_;
    }
    Process& gateway() { return *gateway_; }

    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(recordFile()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string lastCommand() const {
        auto all = commands();
        return all.empty() ? std::string() : all.back();
    }
    std::string log() const { return readFile(gatewayLog()); }

    // A remote client's token from a real login.
    std::string login() {
        Reply r =
            http(port_, Request{"POST", "/api/login", {}, R"({"auth":"SN-4711"})"}, "127.0.0.2");
        auto pos = r.body.find("\"token\":\"");
        if (r.status != 200 || pos == std::string::npos) return {};
        return r.body.substr(pos + 9, 30);
    }

  private:
    TempDir dir_;
    int port_;
    std::unique_ptr<Process> daemon_;
    std::unique_ptr<Process> gateway_;
};

}  // namespace harness
