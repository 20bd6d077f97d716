// quorin-web when the system runs short and when clients come and go by the
// thousand: out of descriptors it keeps answering the connections it has,
// neither spins nor floods the log, and serves new clients again once
// descriptors are free; connections dropped in every state leave no
// descriptor and no memory behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include "GatewayHarness.hpp"
#include "ProcessProbe.hpp"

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
    Bench bench;
    writeFile(bench.dir() / "dist" / "index.html", "<p>front</p>");
    bench.startDaemon();
    Process& gateway = bench.startGateway();
    const pid_t pid = gateway.pid();

    int kept = connectFrom(bench.port());
    ASSERT_GE(kept, 0);
    ASSERT_EQ(ask(kept, "/").status, 200);

    // Room for two more connections, then many more clients than that.
    const int open = probe::openDescriptors(pid);
    ASSERT_GT(open, 0);
    ASSERT_TRUE(probe::limitDescriptors(pid, static_cast<rlim_t>(open + 2)));
    std::vector<int> crowd;
    for (int i = 0; i < 20; ++i) crowd.push_back(connectFrom(bench.port()));
    ASSERT_TRUE(probe::eventually(
        [&] { return bench.log().find("http: Accept error:") != std::string::npos; }, 10s));

    const std::size_t errorsBefore = linesWith(bench.log(), "http: Accept error:");
    const double share = probe::cpuShare(pid, 3000ms);
    const std::size_t errors = linesWith(bench.log(), "http: Accept error:") - errorsBefore;
    EXPECT_LT(share, 0.3) << "the gateway spins while it cannot accept";
    EXPECT_LE(errors, 12u);  // waits of 5 ms doubling up to 1 s
    EXPECT_NE(bench.log().find("Too many open files"), std::string::npos) << bench.log();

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
            late = get(bench.port(), "/");
            return late.status == 200;
        },
        10s));
    EXPECT_EQ(late.body, "<p>front</p>");
}

namespace {

// How many connections a churn test opens: a short run by default, the long
// one (scripts/churn) through CHURN_CONNECTIONS.
int churnConnections() {
    const char* value = std::getenv("CHURN_CONNECTIONS");
    return value ? std::atoi(value) : 600;
}

int connectWithReceiveBuffer(int port, int size) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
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

// Reads a little of the answer, then drops the connection with most of it unread.
void readSomeAndDrop(int fd) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
}

// One connection dropped in the state `state` picks.
void dropConnection(int port, int state) {
    const std::string uploadHead =
        "POST /api/uploadfile HTTP/1.1\r\nHost: x\r\nX-Filetype: asc\r\n"
        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1048576\r\n\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"churn.asc\"; filename=\"c\"\r\n\r\n";
    int fd = state == 2 || state == 4 ? connectWithReceiveBuffer(port, 4096) : connectFrom(port);
    if (fd < 0) return;
    switch (state) {
        case 0:  // before a request
            break;
        case 1:  // in the middle of a request header
            sendAll(fd, "GET /index.html HTTP/1.1\r\nHo");
            break;
        case 2:  // in the middle of an answer
            sendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
            readSomeAndDrop(fd);
            return;
        case 3:  // in the middle of an upload
            sendAll(fd, uploadHead + std::string(32 * 1024, 'u'));
            break;
        case 4:  // in the middle of a download
            sendAll(fd, "GET /api/can/log/big.asc HTTP/1.1\r\nHost: x\r\n\r\n");
            readSomeAndDrop(fd);
            return;
        default: {  // a whole exchange
            std::string pending;
            Reply reply;
            sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            readReply(fd, pending, reply);
        }
    }
    ::close(fd);
}

}  // namespace

// Connections opened and dropped by the thousand, in every state of an
// exchange: the gateway keeps serving, and its descriptors and resident
// memory come back to where they were.
TEST(Churn, ConnectionsDroppedInEveryStateLeaveNothingBehind) {
    Bench bench;
    writeFile(bench.dir() / "dist" / "index.html", "<p>front</p>");
    writeFile(bench.dir() / "dist" / "big.bin", std::string(2 << 20, 'b'));
    bench.startDaemon();
    writeFile(bench.dir() / "files" / "can_logs" / "big.asc", std::string(2 << 20, 'c'));
    const pid_t pid = bench.startGateway().pid();
    constexpr int kStates = 6;

    // One round first, so that what is made once (threads, buffers) exists.
    for (int i = 0; i < 10 * kStates; ++i) dropConnection(bench.port(), i % kStates);
    int descriptors = 0;
    ASSERT_TRUE(probe::eventually(
        [&] {
            int now = probe::openDescriptors(pid);
            bool steady = now == descriptors;
            descriptors = now;
            return steady;
        },
        10s));
    const long residentBefore = probe::residentKiB(pid);

    const int connections = churnConnections();
    for (int i = 0; i < connections; ++i) dropConnection(bench.port(), i % kStates);

    EXPECT_TRUE(probe::eventually([&] { return probe::openDescriptors(pid) == descriptors; }, 20s))
        << probe::openDescriptors(pid) << " descriptors open, " << descriptors << " before";
    const long residentAfter = probe::residentKiB(pid);
    std::printf(
        "churn: %d connections; descriptors %d before, %d after; resident %ld KiB "
        "before, %ld KiB after\n",
        connections, descriptors, probe::openDescriptors(pid), residentBefore, residentAfter);
    // Freed memory may stay with the allocator; a leak per connection grows without bound.
    if (probe::residentMemoryComparable) {
        EXPECT_LT(residentAfter, residentBefore + 16 * 1024);
    }
    Reply after = get(bench.port(), "/");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "<p>front</p>");
    EXPECT_TRUE(probe::eventually(
        [&] { return !fs::exists(bench.dir() / "files/can_logs/churn.asc"); }, 1s));
}
