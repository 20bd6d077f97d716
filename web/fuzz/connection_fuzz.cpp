// Fuzz target for the gateway's request path as a whole: every input is the
// byte stream of one client on a connection served by the gateway's own
// connection code, in process: the header check, the HTTP parser, routing,
// body reading by the real handlers (JSON bodies, multipart uploads, static
// files, early refusals), draining and the gentle close. The client sends
// the input, ends its side and reads until the server closes; a server that
// does not close its end, or answers that are not well-formed HTTP, abort.
//
// The connection is a connected pair of local stream sockets rather than
// TCP: the same reads, writes, shutdowns and closes, without a handshake, a
// port and a TIME_WAIT per input (TCP options fail quietly on it, and the
// peer address reads as unknown, which no route here looks at).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "FileTransfer.hpp"
#include "HttpServer.hpp"
#include "Replies.hpp"
#include "Router.hpp"
#include "StaticFiles.hpp"

using namespace qweb;
namespace fs = std::filesystem;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

void writeFile(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

struct Gateway {
    asio::io_context io;
    // Between inputs nothing is pending; without this the context would
    // count as stopped and serve no further connection.
    asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
    Router router;
    fs::path root;
    fs::path uploads;

    Gateway() {
        char pattern[] = "/tmp/connection-fuzz-XXXXXX";
        check(::mkdtemp(pattern) != nullptr, "scratch directory");
        root = pattern;
        uploads = root / "uploads";
        writeFile(root / "dist/index.html", "<p>front</p>");
        writeFile(root / "dist/app.js", "let x = 1;\n");
        writeFile(root / "dist/sub/index.html", "<p>sub</p>");
        writeFile(root / "dist/list/a b.txt", "0123456789");
        writeFile(root / "doc/guide.html", "<h1>guide</h1>");

        router.handle("POST /api/json", [](Request& r, Response& w) -> asio::awaitable<void> {
            json::value body;
            std::string error = co_await readJSONBody(r, body);
            if (!error.empty()) {
                co_await writeError(w, 400, error);
                co_return;
            }
            json::object answer = makeRecord({{"success", true}});
            co_await writeJSON(w, 200, std::move(answer));
        });
        std::string target = uploads.string() + "/";
        router.handle("POST /api/upload",
                      [target](Request& r, Response& w) -> asio::awaitable<void> {
                          std::string dir = target;
                          std::string error =
                              co_await handleFileUpload(r, std::move(dir), Placement::newFileOnly);
                          if (!error.empty()) co_await writeError(w, 400, error);
                      });
        // A refusal before the body, like a busy firmware route.
        router.handle("POST /api/refuse", [](Request&, Response& w) -> asio::awaitable<void> {
            co_await writeError(w, 409, "busy");
        });
        router.handle("GET /api/item/{name}", [](Request& r, Response& w) -> asio::awaitable<void> {
            std::string name = r.pathValue("name");
            std::string value = r.queryValue("v");
            json::object answer;
            answer["name"] = name;
            answer["v"] = value;
            co_await writeJSON(w, 200, std::move(answer));
        });
        router.handle("/doc/", staticFiles((root / "doc").string(), "/doc/"));
        router.handle("/", staticFiles((root / "dist").string(), "/"));
    }
};

Gateway& gateway() {
    static Gateway g;
    return g;
}

// A new connection served by the gateway; returns the client's end (non-blocking).
// The server's end is `serverFd`, closed by the server when it is done.
int connectClient(Gateway& g, int& serverFd) {
    int pair[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    asio::ip::tcp::socket socket(g.io);
    socket.assign(asio::ip::tcp::v6(), pair[0]);
    serverFd = pair[0];
    serveConnection(std::move(socket), g.router);
    ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
    return pair[1];
}

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Sends `input`, ends the client's side, and collects everything the server
// writes until it closes, running the server's handlers meanwhile.
std::string exchange(Gateway& g, std::string_view input) {
    int serverFd = -1;
    int fd = connectClient(g, serverFd);
    std::string output;
    bool shut = false;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!closed) {
        check(std::chrono::steady_clock::now() < deadline, "the server never closed");
        bool progress = g.io.poll() > 0;
        if (!input.empty()) {
            ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
            if (n > 0) {
                input.remove_prefix(static_cast<std::size_t>(n));
                progress = true;
            } else if (n < 0 && errno != EAGAIN) {
                input = {};  // the server closed early: the rest is not wanted
            }
        }
        if (input.empty() && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            output.append(buf, static_cast<std::size_t>(n));
            progress = true;
        } else if (n == 0 || errno != EAGAIN) {
            closed = true;
        }
        if (!progress && !closed) g.io.run_one_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    // The server sees the client leave and closes its end. Nothing else
    // opens a descriptor meanwhile, so the number stays free until then.
    while (isOpen(serverFd)) {
        check(std::chrono::steady_clock::now() < deadline, "the server closes its end");
        if (g.io.poll() == 0) g.io.run_one_for(std::chrono::milliseconds(1));
    }
    while (g.io.poll() > 0) {
    }
    return output;
}

// Every answer begins with a status line and a header block whose lines are
// CRLF-terminated and free of stray control characters.
void checkAnswers(std::string_view output, std::string_view input) {
    const bool head = input.find("HEAD") != std::string_view::npos;
    while (!output.empty()) {
        check(output.starts_with("HTTP/1.1 ") && output.size() >= 12, "status line");
        std::size_t end = output.find("\r\n\r\n");
        check(end != std::string_view::npos, "header block ends");
        std::string_view header = output.substr(0, end + 2);
        for (std::size_t i = 0; i < header.size(); ++i) {
            char c = header[i];
            if (c == '\r') check(i + 1 < header.size() && header[i + 1] == '\n', "bare CR");
            if (c == '\n') check(i > 0 && header[i - 1] == '\r', "bare LF");
        }
        std::string_view status = output.substr(9, 3);
        output.remove_prefix(end + 4);
        if (status.starts_with("1") || status == "304" || head) {
            if (head) return;  // the body's length is not known here
            continue;
        }
        std::size_t pos = header.find("\r\nContent-Length: ");
        // Without a length the body runs until the server closes.
        if (pos == std::string_view::npos) {
            check(header.find("\r\nConnection: close\r\n") != std::string_view::npos,
                  "Content-Length or Connection: close");
            return;
        }
        std::size_t length = std::strtoull(header.data() + pos + 18, nullptr, 10);
        // A streamed answer may end early when its source fails; not here.
        check(length <= output.size(), "body as long as announced");
        output.remove_prefix(length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Gateway& g = gateway();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string output = exchange(g, input);
    checkAnswers(output, input);
    std::error_code ignored;
    if (fs::exists(g.uploads, ignored)) fs::remove_all(g.uploads, ignored);
    return 0;
}
