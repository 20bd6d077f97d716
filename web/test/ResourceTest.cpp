// quorin-web when the system runs short and when clients come and go by the
// thousand: out of descriptors it keeps answering the connections it has,
// neither spins nor floods the log, and serves new clients again once
// descriptors are free; connections dropped in every state, by many clients
// at once, leave no descriptor and no memory behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "GatewayHarness.hpp"
#include "LeakWatch.hpp"
#include "ProcessProbe.hpp"
#include "Sockets.hpp"

using namespace harness;

namespace {

// Counts the lines of the log that contain `text`.
std::size_t linesWith(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
        ++count;
    return count;
}

// One request on an open keep-alive connection.
Reply ask(int fd, const std::string& target) {
    Reply reply;
    std::string pending;
    if (!sendAll(fd, Request{"GET", target, {}, {}}.text()) || !readReply(fd, pending, reply))
        reply.status = 0;
    return reply;
}

}  // namespace

TEST(OutOfDescriptors, KeepsServingWithoutSpinningAndAcceptsAgainWhenFreed) {
    if (!probe::survivesDescriptorExhaustion)
        GTEST_SKIP() << "UBSan's vptr check cannot run without a free descriptor";
    Sandbox sandbox;
    writeFile(sandbox.dir() / "dist" / "index.html", "<p>front</p>");
    sandbox.startDaemon();
    Process& gateway = sandbox.startGateway();
    const pid_t pid = gateway.pid();

    int kept = connectFrom(sandbox.port());
    ASSERT_GE(kept, 0);
    ASSERT_EQ(ask(kept, "/").status, 200);

    // Room for two more connections, then many more clients than that.
    ASSERT_TRUE(probe::leaveRoomForDescriptors(pid, 2));
    std::vector<int> crowd;
    for (int i = 0; i < 20; ++i) crowd.push_back(connectFrom(sandbox.port()));
    ASSERT_TRUE(probe::eventually(
        [&] { return sandbox.log().find("http: Accept error:") != std::string::npos; }, 10s));

    const std::size_t errorsBefore = linesWith(sandbox.log(), "http: Accept error:");
    const double share = probe::cpuShare(pid, 3000ms);
    const std::size_t errors = linesWith(sandbox.log(), "http: Accept error:") - errorsBefore;
    EXPECT_LT(share, 0.3) << "the gateway spins while it cannot accept";
    EXPECT_LE(errors, 12u);  // waits of 5 ms doubling up to 1 s
    EXPECT_NE(sandbox.log().find("Too many open files"), std::string::npos) << sandbox.log();

    // The connection from before is answered: a file needs a descriptor,
    // which it may not get, and then it is a server error, not silence.
    for (int i = 0; i < 3; ++i) {
        int status = ask(kept, "/").status;
        EXPECT_TRUE(status == 200 || status == 500) << status;
    }
    // A command for the daemon needs a descriptor too.
    int status = ask(kept, "/api/psu/info").status;
    EXPECT_TRUE(status == 200 || status == 500) << status;
    EXPECT_TRUE(gateway.running());

    // Clients that leave free descriptors: a newcomer is served.
    for (int fd : crowd) ::close(fd);
    ::close(kept);
    Reply late;
    EXPECT_TRUE(probe::eventually(
        [&] {
            late = get(sandbox.port(), "/");
            return late.status == 200;
        },
        10s));
    EXPECT_EQ(late.body, "<p>front</p>");
}

namespace {

// Reads a little of the answer, then drops the connection with most of it unread.
void readSomeAndDrop(int fd) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
}

// How clients abandon the gateway, one kind per connection in turn.
enum class Drop {
    BeforeRequest,     // connected, then gone
    TabClosed,         // a page read, then gone in the middle of a large file
    ScriptTimedOut,    // gone in the middle of a long request header
    UploadCutOff,      // gone in the middle of an upload, some past what is kept in memory
    AnswerNeverRead,   // a large file asked for, nothing read, gone
    ForwardAbandoned,  // gone while the daemon is still working on the command
    DownloadCutOff,    // gone in the middle of a download through the API
    WholeExchange,     // one complete request and answer
    Count
};

std::string uploadHead(int i) {
    return "POST /api/uploadfile HTTP/1.1\r\nHost: x\r\nX-Filetype: asc\r\n"
           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 2097152\r\n\r\n"
           "--b\r\nContent-Disposition: form-data; name=\"churn.asc\"; filename=\"c\"\r\n\r\n" +
           std::string(i % 8 == 0 ? 1200 * 1024 : 48 * 1024 * (1 + i % 6), 'u');
}

// Connection number `i`, dropped as its kind says; false when it could not connect.
bool dropConnection(int port, int i) {
    const auto kind = static_cast<Drop>(i % static_cast<int>(Drop::Count));
    const bool smallWindow =
        kind == Drop::TabClosed || kind == Drop::AnswerNeverRead || kind == Drop::DownloadCutOff;
    const int fd = support::connectLoopback(port, "127.0.0.1", smallWindow ? 4096 : 0);
    if (fd < 0) return false;
    std::string pending;
    Reply reply;
    switch (kind) {
        case Drop::TabClosed:
            sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            readReply(fd, pending, reply);
            sendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
            readSomeAndDrop(fd);
            return true;
        case Drop::ScriptTimedOut:
            sendAll(fd, "GET /api/psu/info HTTP/1.1\r\nHost: x\r\nX-Trace: " +
                            std::string(8192 * (1 + i % 12), 't'));
            break;
        case Drop::UploadCutOff:
            sendAll(fd, uploadHead(i));
            break;
        case Drop::AnswerNeverRead:
            sendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
            break;
        case Drop::ForwardAbandoned:
            sendAll(fd, "GET /api/psu/info HTTP/1.1\r\nHost: x\r\n\r\n");
            break;
        case Drop::DownloadCutOff:
            sendAll(fd, "GET /api/can/log/big.asc HTTP/1.1\r\nHost: x\r\n\r\n");
            readSomeAndDrop(fd);
            return true;
        case Drop::WholeExchange:
            sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            readReply(fd, pending, reply);
            break;
        default:
            break;
    }
    ::close(fd);
    return true;
}

// `connections` connections from `clients` clients at once; returns how many connected.
int churn(int port, int connections, int clients) {
    std::atomic<int> next{0};
    std::atomic<int> connected{0};
    std::vector<std::thread> crowd;
    for (int c = 0; c < clients; ++c)
        crowd.emplace_back([&] {
            for (int i; (i = next++) < connections;) connected += dropConnection(port, i);
        });
    for (auto& client : crowd) client.join();
    return connected;
}

}  // namespace

// Connections opened and dropped by the thousand, in every state of an
// exchange, by many clients at once: the gateway keeps serving, and its
// descriptors and resident memory come back to where they were (within
// 8 MiB, which covers what the allocator keeps of the last connections),
// however many were open at the height of the burst.
TEST(Churn, ConnectionsDroppedInEveryStateLeaveNothingBehind) {
    Sandbox sandbox;
    writeFile(sandbox.dir() / "dist" / "index.html", "<p>front</p>");
    writeFile(sandbox.dir() / "dist" / "big.bin", std::string(2 << 20, 'b'));
    // Forwarded commands outlive the clients that gave up on them.
    sandbox.script(R"({"psu_info_get": {"delay_ms": 200}})");
    sandbox.startDaemon();
    writeFile(sandbox.dir() / "files" / "can_logs" / "big.asc", std::string(2 << 20, 'c'));
    const pid_t pid = sandbox.startGateway().pid();

    // A calm round first, so that what is made once (threads, buffers)
    // exists; then a burst well above it. The last forwarded commands of the
    // round end a while after their clients.
    ASSERT_EQ(churn(sandbox.port(), 400, 2), 400);
    support::LeakWatch watch(pid);
    ASSERT_TRUE(watch.settle(20s, 1s));

    const int connections = std::max(support::churnConnections(), 3000);
    EXPECT_EQ(churn(sandbox.port(), connections, 128), connections);
    watch.expectNothingLeft(connections, 8 * 1024);
    Reply after = get(sandbox.port(), "/");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "<p>front</p>");
    EXPECT_TRUE(probe::eventually(
        [&] { return !fs::exists(sandbox.dir() / "files/can_logs/churn.asc"); }, 1s));
}
