// A burst of transmissions on a real CAN controller with a short transmit
// queue, run inside the CAN test bed with two emulated SJA1000 controllers
// (testbed/canvm/run --sja1000 2; see can_burst.sh). Each run sends COUNT
// classic frames on can0 as fast as the sender can and reads them on can1:
//
//   raw      a raw CAN socket that, when the queue is full (ENOBUFS), waits
//            for POLLOUT and writes the frame again, as can-utils' generator
//            does: the reference, every frame delivered;
//   bridge   a client of velkor-server (default options) that pipelines COUNT
//            CAN_TX requests without waiting for answers;
//   wait     the same against velkor-server --tx-wait-ms 5000.
//
// For each run: frames confirmed and failed (by error number), frames read on
// can1 and whether in order, and the burst's time from the first write or
// request to the last frame read; then each bridge run's time as a ratio of
// the mean raw time of the same invocation. What left can0 is read by a second
// socket on can0 (the driver's echo, once the controller has sent the frame);
// can1's reader shows what the receiving controller kept: qemu carries frames
// faster than any bus, and can1's receive buffer overruns.
//
//   can_burst SERVER_PATH [COUNT [RUNS]]     (defaults: 1000, 3)

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/can.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Sockets.hpp"
#include "VelkorFraming.hpp"
#include "VelkorMessage.pb.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPort = 24711;

int openCan(const char* ifName) {
    const int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(::if_nametoindex(ifName));
    if (fd < 0 || address.can_ifindex == 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(std::string("cannot open ") + ifName);
    return fd;
}

can_frame frameNumber(uint32_t i) {
    can_frame frame{};
    frame.can_id = i & CAN_SFF_MASK;
    frame.can_dlc = 8;
    for (int b = 0; b < 4; ++b) frame.data[b] = static_cast<uint8_t>(i >> (8 * b));
    return frame;
}

// Reads frames on an interface until `count` came or none for 3 s: how many,
// in order or not, and when the last one came.
struct BusReader {
    int fd;
    std::size_t count;
    std::size_t seen = 0;
    bool inOrder = true;
    Clock::time_point last{};
    std::thread thread;

    BusReader(const char* ifName, std::size_t n)
        : fd(openCan(ifName)), count(n), thread([this] { read(); }) {
        const int bytes = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    }
    ~BusReader() {
        if (thread.joinable()) thread.join();
        ::close(fd);
    }
    void read() {
        uint32_t expected = 0;
        while (seen < count) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 3000) != 1) return;
            can_frame frame{};
            if (::read(fd, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) return;
            uint32_t number = 0;
            std::memcpy(&number, frame.data, sizeof number);
            if (number < expected) inOrder = false;
            expected = number + 1;
            ++seen;
            last = Clock::now();
        }
    }
    void wait() {
        if (thread.joinable()) thread.join();
    }
};

struct Result {
    std::size_t confirmed = 0;
    std::map<std::string, std::size_t> failed;  // by error number
    std::size_t onBus = 0;                      // read on can0 (left the controller)
    std::size_t onCan1 = 0;
    bool inOrder = false;
    double ms = 0;
};

Result rawBurst(uint32_t count) {
    const int fd = openCan("can0");
    BusReader reader("can0", count), far("can1", count);
    Result result;
    const auto start = Clock::now();
    for (uint32_t i = 0; i < count; ++i) {
        const can_frame frame = frameNumber(i);
        while (::write(fd, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) {
            if (errno != ENOBUFS) throw std::runtime_error(std::strerror(errno));
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, 1000);
        }
        ++result.confirmed;
    }
    reader.wait();
    far.wait();
    ::close(fd);
    result.onBus = reader.seen;
    result.onCan1 = far.seen;
    result.inOrder = reader.inOrder;
    result.ms = std::chrono::duration<double, std::milli>(reader.last - start).count();
    return result;
}

pid_t startServer(const char* path, const std::vector<std::string>& extra) {
    std::vector<std::string> args{path, "--port", std::to_string(kPort), "-c", "can0"};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Its log (an error record per failed frame) stays out of the table.
        const int log = ::open("/tmp/can_burst-server.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) ::dup2(log, STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(path, argv.data());
        _exit(127);
    }
    return pid;
}

void sendAll(int fd, const std::vector<uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        at += static_cast<std::size_t>(n);
    }
}

void append(std::vector<uint8_t>& out, const VelkorMessage& message) {
    const auto frame = *velkor::encodeFrame(message);
    out.insert(out.end(), frame.begin(), frame.end());
}

// Reads whole messages and hands each to `take` until it returns false.
template <typename Take>
void readMessages(int fd, Take take) {
    velkor::FrameReader reader(1 << 20);
    VelkorMessage message;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) throw std::runtime_error("the bridge went quiet");
        const auto room = reader.room();
        const ssize_t n = ::recv(fd, room.data(), room.size(), 0);
        if (n <= 0) throw std::runtime_error("the bridge closed the connection");
        reader.received(static_cast<std::size_t>(n));
        while (const auto frame = reader.next()) {
            const auto body = velkor::FrameReader::bodyOf(*frame);
            velkor::decodeBody(body.data(), body.size(), message);
            if (!take(message)) return;
        }
    }
}

Result bridgeBurst(const char* serverPath, const std::vector<std::string>& options,
                   uint32_t count) {
    const pid_t server = startServer(serverPath, options);
    int fd = -1;
    const auto deadline = Clock::now() + 60s;
    // Room for every answer of the burst: a client more than 128 messages
    // behind loses the newest (the session's queue bound).
    while ((fd = support::connectLoopback(kPort, "127.0.0.1", 1 << 20)) < 0 &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    if (fd < 0) throw std::runtime_error("the bridge does not listen");
    // Wait for can0 to be connected, then learn the session prefix.
    std::this_thread::sleep_for(300ms);
    VelkorMessage info;
    info.mutable_request()->set_requesttype(VelkorMessage_Request::INFO);
    std::vector<uint8_t> bytes;
    append(bytes, info);
    sendAll(fd, bytes);
    uint32_t prefix = 0;
    readMessages(fd, [&](const VelkorMessage& m) {
        if (m.response().responsetype() != VelkorMessage_Response::INFO) return true;
        prefix = m.response().velkorinfo().sessionprefix();
        return false;
    });
    // Confirmations go to the interface's subscribers.
    VelkorMessage subscribe;
    subscribe.mutable_request()->set_requesttype(VelkorMessage_Request::NOTIFY_START);
    subscribe.mutable_request()->set_requestid(prefix | 0xFFFF);
    subscribe.mutable_request()->set_ifname("can0");
    bytes.clear();
    append(bytes, subscribe);
    sendAll(fd, bytes);
    readMessages(fd, [&](const VelkorMessage& m) {
        return m.response().responsetype() != VelkorMessage_Response::SUCCESS;
    });

    bytes.clear();
    for (uint32_t i = 0; i < count; ++i) {
        const can_frame frame = frameNumber(i);
        VelkorMessage tx;
        auto* request = tx.mutable_request();
        request->set_requesttype(VelkorMessage_Request::CAN_TX);
        request->set_requestid(prefix | (i + 1));
        request->set_ifname("can0");
        request->mutable_canframe()->set_canid(frame.can_id);
        request->mutable_canframe()->set_data(std::string(frame.data, frame.data + 8));
        append(bytes, tx);
    }
    BusReader reader("can0", count), far("can1", count);
    Result result;
    const auto start = Clock::now();
    std::thread sender([&] { sendAll(fd, bytes); });
    struct Joined {
        std::thread& thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } joined{sender};
    std::size_t answered = 0;
    readMessages(fd, [&](const VelkorMessage& m) {
        const auto& response = m.response();
        if (response.responsetype() == VelkorMessage_Response::CAN_TX) {
            ++result.confirmed;
        } else if (response.responsetype() == VelkorMessage_Response::CAN_TX_ERR) {
            ++result.failed[response.description()];
        } else {
            return true;
        }
        return ++answered < count;
    });
    sender.join();
    reader.wait();
    far.wait();
    result.onBus = reader.seen;
    result.onCan1 = far.seen;
    result.inOrder = reader.inOrder;
    result.ms = std::chrono::duration<double, std::milli>(reader.last - start).count();
    ::close(fd);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    return result;
}

void print(const char* name, int run, const Result& r, double rawMeanMs) {
    std::string failed;
    for (const auto& [error, n] : r.failed) failed += std::to_string(n) + "x" + error + " ";
    if (failed.empty()) failed = "0 ";
    std::printf("%-7s %3d %9zu  %-14s %7zu  %-8s %7zu %9.1f", name, run, r.confirmed,
                failed.c_str(), r.onBus, r.inOrder ? "yes" : "NO", r.onCan1, r.ms);
    if (rawMeanMs > 0) std::printf("  %6.2f", r.ms / rawMeanMs);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SERVER_PATH [COUNT [RUNS]]\n", argv[0]);
        return 2;
    }
    const uint32_t count = argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 1000;
    const int runs = argc > 3 ? std::stoi(argv[3]) : 3;
    try {
        std::printf("%u frames per burst on can0 (on bus: left can0; ms: until the last did)\n",
                    count);
        std::printf("%-7s %3s %9s  %-14s %7s  %-8s %7s %9s  %6s\n", "sender", "run", "confirmed",
                    "failed", "on bus", "in order", "on can1", "ms", "x raw");
        std::vector<Result> raw;
        for (int run = 1; run <= runs; ++run) {
            raw.push_back(rawBurst(count));
            print("raw", run, raw.back(), 0);
        }
        double rawMeanMs = 0;
        for (const auto& r : raw) rawMeanMs += r.ms / static_cast<double>(raw.size());
        for (int run = 1; run <= runs; ++run)
            print("bridge", run, bridgeBurst(argv[1], {}, count), rawMeanMs);
        for (int run = 1; run <= runs; ++run)
            print("wait", run, bridgeBurst(argv[1], {"--tx-wait-ms", "5000"}, count), rawMeanMs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "can_burst: %s\n", e.what());
        return 1;
    }
    return 0;
}
