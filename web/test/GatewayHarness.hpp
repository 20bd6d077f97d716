// Runs the real quorin-web and the stand-in daemon for a test, and talks HTTP
// to the gateway over loopback sockets.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.hpp"
#include "Sockets.hpp"

namespace harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing or can't be opened gives an empty string, not an error, so `commands()`
// and `log()` can be called before either process has written anything.
inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream closes on return, so the content is written out before the caller goes on.
// `Sandbox::script()` depends on this when it renames the file next.
inline void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A fresh directory under /tmp, removed at the end.
class TempDir {
  public:
    TempDir() {
        // `mkdtemp` overwrites the six X characters in place, so the template has to be a writable
        // buffer and holds the real name afterwards.
        std::string tmpl = "/tmp/quorin-web-test-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // The overload with an error code keeps the destructor from throwing when something can't
        // be removed.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

using support::freePort;
using support::sendAll;
using Process = support::ChildProcess;

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    // The body is as long as Content-Length says.
    bool complete() const {
        auto it = headers.find("content-length");
        return it != headers.end() && std::to_string(body.size()) == it->second;
    }
};

// A TCP connection from `from` (a loopback address) to the gateway, with the
// given receive buffer (0: the system's); -1 on failure.
inline int connectFrom(int port, const char* from = "127.0.0.1", int receiveBuffer = 0) {
    return support::connectLoopback(port, from, receiveBuffer);
}

// The status line and header fields of `head` (without the blank line).
inline Reply parseHead(std::string_view head) {
    std::istringstream lines{std::string(head)};
    std::string line;
    std::getline(lines, line);
    Reply reply;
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
    return reply;
}

// Everything the gateway sends until it closes the connection.
inline std::string readToEnd(int fd) {
    std::string raw;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        raw.append(buffer, static_cast<std::size_t>(n));
    return raw;
}

// The answer in all the bytes of a closed connection: its body is whatever
// followed the header, so an answer cut short shows as one (see complete()).
inline Reply parseClosedReply(const std::string& raw) {
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    Reply reply = parseHead(std::string_view(raw).substr(0, end));
    reply.body = raw.substr(end + 4);
    return reply;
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
    reply = parseHead(std::string_view(pending).substr(0, end));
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

// Tests fill this by position, so the order of the fields matters.
struct Request {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool sendBody = true;  // with false, the body's length is announced but nothing is sent

    std::string text() const {
        std::string t = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
        for (const auto& [n, v] : headers) t += n + ": " + v + "\r\n";
        // An empty body is sent without any Content-Length header.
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
    // Status 0 also replaces a status that was already parsed when the connection broke off inside
    // the body.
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
class Sandbox {
  public:
    // `login()` sends this serial as a literal, so the two must be changed together.
    static constexpr const char* kSerial = "SN-4711";

    // The port is chosen once and kept, so a gateway started again in the same sandbox is reached
    // at the same address.
    Sandbox() : dir_(), port_(freePort()) {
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
        // The rename stays within one directory, so the daemon sees either the old script or the
        // new one, not a half-written file.
        fs::rename(dir() / "script.tmp", scriptFile());
    }

    // With a `prefix` (a wrapper program and its arguments) in front. The
    // daemon's socket path is fixed: while a daemon started outside this test
    // run holds it, this waits for it to go (up to a minute).
    void startDaemon(std::vector<std::string> prefix = {}) {
        for (int attempt = 0; attempt < 60; ++attempt) {
            if (tryStartDaemon(prefix)) return;
            std::this_thread::sleep_for(1s);
        }
        throw std::runtime_error("daemon did not start");
    }
    void stopDaemon() { daemon_.reset(); }

    // Starts the gateway; with `waitReady` returns once it serves HTTP.
    Process& startGateway(std::vector<std::string> args = {}, bool waitReady = true) {
        // Arguments given by a test replace the default ones. They must name `port_` themselves if
        // the gateway is to be found there.
        if (args.empty()) args = {"-port", std::to_string(port_)};
        args.insert(args.begin(), gatewayPath());
        // The new process is created before the old object is released. Stop a running gateway
        // first, or both compete for the port.
        gateway_ = std::make_unique<Process>(std::move(args),
                                             support::ChildOptions::loggingTo(dir(), gatewayLog()));
        if (waitReady) {
            if (!gateway_->waitForOutput("Quorind up, commands available:"))
                throw std::runtime_error("gateway did not see the daemon");
            // The message can come before the port is open, so connections are tried up to 500
            // times, 10 ms apart.
            for (int i = 0; i < 500 && !portOpen(port_); ++i) std::this_thread::sleep_for(10ms);
        }
        // The reference holds until the next `startGateway()`, which destroys the object behind
        // it.
        return *gateway_;
    }
    // Needs an earlier `startGateway()`; before that the pointer is null.
    Process& gateway() { return *gateway_; }

    // One line is one command, so the size counts them, including the gateway's start-up question.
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
        // The searched text `"token":"` is 9 characters long and a token has 30. A failed login
        // gives an empty string.
        return r.body.substr(pos + 9, 30);
    }

  private:
    bool tryStartDaemon(const std::vector<std::string>& prefix) {
        std::vector<std::string> argv{standinPath(),
                                      "--serial",
                                      kSerial,
                                      "--record",
                                      recordFile().string(),
                                      "--script",
                                      scriptFile().string(),
                                      "--files-root",
                                      (dir() / "files").string()};
        argv.insert(argv.begin(), prefix.begin(), prefix.end());
        daemon_ = std::make_unique<Process>(
            std::move(argv), support::ChildOptions::loggingTo(dir(), dir() / "daemon.err"));
        if (daemon_->waitForOutput("ready")) return true;
        daemon_.reset();
        return false;
    }

    // Members are destroyed in reverse order: the gateway, then the daemon, then the directory in
    // which both work.
    TempDir dir_;
    int port_;
    std::unique_ptr<Process> daemon_;
    std::unique_ptr<Process> gateway_;
};

}  // namespace harness
