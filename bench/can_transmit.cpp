// The transmit path of velkor-server against a raw CAN writer, inside the CAN
// test bed (vcan0; see can_transmit.sh). Each round runs, for SECONDS each:
//
//   raw       a raw CAN socket writing classic frames to vcan0 as fast as it
//             can: the reference rate, with a second raw socket timing each
//             frame from before its write to its receipt;
//   bridge    one client of velkor-server pipelining CAN_TX requests with up
//             to WINDOW (64) unconfirmed, one send per request: confirmed
//             frames per second, and the time from each request's send to
//             its confirmation;
//   bridge16  the same, the requests that fit the window written together,
//             up to 16 per send, as a client that queues its frames does:
//             what the bridge takes when the client's own sends cost less;
//   paced     the same client at 1,000 requests per second: the time from
//             request to confirmation when the bridge is not saturated, with
//             the raw writer's at the same rate beside it.
//
// The server is started for each bridge run and ended after it, so the raw
// runs have vcan0 to themselves. Prints each run, with the CPU time per frame
// of the raw writer or of the server, and of the bridge's client, and a
// closing table of the ratios (bridge rate / raw rate of the same round, the
// server's CPU per confirmed frame / the raw writer's per frame) and the
// delays' p50/p99.
//
//   can_transmit SERVER_PATH [SECONDS [ROUNDS]]     (defaults: 5, 3)

#include <fcntl.h>
#include <linux/can.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProcessProbe.hpp"
#include "RawCanSocket.hpp"
#include "Sockets.hpp"
#include "VelkorFraming.hpp"
#include "VelkorMessage.pb.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPort = 24712;
constexpr std::size_t kWindow = 64;
constexpr double kPacedRate = 1000;

uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

// Delays in microseconds, and their percentiles.
struct Delays {
    std::vector<double> us;
    void add(uint64_t fromNs, uint64_t toNs) {
        us.push_back(static_cast<double>(toNs - fromNs) / 1000.0);
    }
    double percentile(double p) {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(us.size() - 1));
        return us[at];
    }
};

struct Result {
    double rate = 0;  // frames written or confirmed per second
    std::size_t failed = 0;
    Delays delays;
    double cpuUs = 0;        // per frame: the raw writer's thread, or the server
    double clientCpuUs = 0;  // per frame: the bridge's client
};

double threadCpuUs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Waits until the next slot of `rate` per second (0: none).
void pace(double rate, Clock::time_point start, uint64_t done) {
    if (rate <= 0) return;
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(done) / rate));
    std::this_thread::sleep_until(due);
}

// Frames carry their write time (steady clock, ns) in their 8 data bytes.
Result rawRun(double seconds, double rate) {
    support::RawCanSocket writerSocket("vcan0");
    support::RawCanSocket readerSocket("vcan0");
    const int writer = writerSocket.fd();
    const int reader = readerSocket.fd();
    const int bytes = 8 << 20;
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    std::atomic<bool> done{false};
    Result result;
    std::thread timing([&] {
        can_frame frame{};
        while (!done) {
            pollfd ready{reader, POLLIN, 0};
            if (::poll(&ready, 1, 100) != 1) continue;
            if (::read(reader, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) break;
            uint64_t sentNs = 0;
            std::memcpy(&sentNs, frame.data, sizeof sentNs);
            result.delays.add(sentNs, nowNs());
        }
    });
    uint64_t written = 0;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    can_frame frame{};
    frame.can_id = 0x123;
    frame.can_dlc = 8;
    const double cpuStart = threadCpuUs();
    while (Clock::now() < end) {
        pace(rate, start, written);
        const uint64_t t = nowNs();
        std::memcpy(frame.data, &t, sizeof t);
        if (::write(writer, &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame))
            ++written;
        else
            ++result.failed;
    }
    result.rate = static_cast<double>(written) / seconds;
    if (written > 0) result.cpuUs = (threadCpuUs() - cpuStart) / static_cast<double>(written);
    std::this_thread::sleep_for(200ms);
    done = true;
    timing.join();
    return result;
}

pid_t startServer(const char* path) {
    const std::string port = std::to_string(kPort);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int log = ::open("/tmp/can_transmit-server.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) ::dup2(log, STDOUT_FILENO);
        ::execl(path, path, "--host", "127.0.0.1", "--port", port.c_str(), "-c", "vcan0", "-v", "3",
                static_cast<char*>(nullptr));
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

VelkorMessage request(VelkorMessage_Request_RequestType type, uint32_t id) {
    VelkorMessage m;
    m.mutable_request()->set_requesttype(type);
    m.mutable_request()->set_requestid(id);
    m.mutable_request()->set_ifname("vcan0");
    return m;
}

// A client connection: requests out, whole messages in.
class BridgeClient {
  public:
    explicit BridgeClient(int port) {
        const auto deadline = Clock::now() + 60s;
        while ((fd = support::connectLoopback(port, "127.0.0.1", 1 << 20)) < 0) {
            if (Clock::now() > deadline) throw std::runtime_error("the bridge does not listen");
            std::this_thread::sleep_for(50ms);
        }
    }
    ~BridgeClient() { ::close(fd); }
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    void send(const VelkorMessage& m) { sendAll(fd, *velkor::encodeFrame(m)); }
    // Several encoded requests with one send.
    void sendBytes(const std::vector<uint8_t>& bytes) { sendAll(fd, bytes); }
    // The messages that have come, waiting at most timeoutMs for the first.
    std::vector<VelkorMessage> receive(int timeoutMs) {
        std::vector<VelkorMessage> out;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) != 1) return out;
        const auto room = reader.room();
        const ssize_t n = ::recv(fd, room.data(), room.size(), 0);
        if (n <= 0) throw std::runtime_error("the bridge closed the connection");
        reader.received(static_cast<std::size_t>(n));
        while (const auto frame = reader.next()) {
            const auto body = velkor::FrameReader::bodyOf(*frame);
            out.emplace_back();
            velkor::decodeBody(body.data(), body.size(), out.back());
        }
        return out;
    }
    // The first message of the type, skipping others.
    VelkorMessage await(VelkorMessage_Response_ResponseType type) {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline)
            for (auto& m : receive(1000))
                if (m.response().responsetype() == type) return m;
        throw std::runtime_error("the bridge went quiet");
    }

  private:
    int fd = -1;
    velkor::FrameReader reader{1 << 20};
};

// One client sending CAN_TX at `rate` (0: as fast as the window allows),
// up to `perSend` requests per send; confirmations come in request order, so
// they are matched by order.
Result bridgeRun(const char* serverPath, double seconds, double rate, std::size_t perSend = 1) {
    const pid_t server = startServer(serverPath);
    Result result;
    {
        BridgeClient client(kPort);
        std::this_thread::sleep_for(300ms);  // vcan0 connected
        client.send(request(VelkorMessage_Request::INFO, 0));
        const uint32_t prefix =
            client.await(VelkorMessage_Response::INFO).response().velkorinfo().sessionprefix();
        // Confirmations go to the interface's subscribers.
        client.send(request(VelkorMessage_Request::NOTIFY_START, prefix | 0xFFFF));
        client.await(VelkorMessage_Response::SUCCESS);

        VelkorMessage tx = request(VelkorMessage_Request::CAN_TX, 0);
        tx.mutable_request()->mutable_canframe()->set_canid(0x321);
        tx.mutable_request()->mutable_canframe()->set_data(std::string(8, '\x55'));
        std::deque<uint64_t> sentNs;
        std::vector<uint8_t> pending;
        uint64_t sent = 0, confirmed = 0;
        const double serverCpuStart = probe::cpuSeconds(server);
        const double clientCpuStart = threadCpuUs();
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
        auto dueOf = [&](uint64_t n) {
            return start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(n) / rate));
        };
        while (Clock::now() < end) {
            const bool room = sentNs.size() < kWindow;
            if (room && (rate <= 0 || Clock::now() >= dueOf(sent))) {
                const std::size_t count = std::min(perSend, kWindow - sentNs.size());
                pending.clear();
                for (std::size_t i = 0; i < count; ++i, ++sent) {
                    tx.mutable_request()->set_requestid(prefix |
                                                        static_cast<uint32_t>(sent % 0xFFFF));
                    const auto frame = *velkor::encodeFrame(tx);
                    pending.insert(pending.end(), frame.begin(), frame.end());
                }
                const uint64_t at = nowNs();
                client.sendBytes(pending);
                sentNs.insert(sentNs.end(), count, at);
                continue;
            }
            // Full window: wait for a confirmation; paced: until the next
            // request is due, unless a confirmation comes first.
            int waitMs = 100;
            if (room && rate > 0) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(dueOf(sent) - Clock::now());
                waitMs = static_cast<int>(std::max<long>(0, left.count()));
            }
            for (const auto& m : client.receive(waitMs)) {
                const auto type = m.response().responsetype();
                if (type != VelkorMessage_Response::CAN_TX &&
                    type != VelkorMessage_Response::CAN_TX_ERR)
                    continue;
                if (sentNs.empty()) throw std::runtime_error("a confirmation of nothing sent");
                if (type == VelkorMessage_Response::CAN_TX) {
                    result.delays.add(sentNs.front(), nowNs());
                    ++confirmed;
                } else {
                    ++result.failed;
                }
                sentNs.pop_front();
            }
        }
        result.rate = static_cast<double>(confirmed) / seconds;
        if (confirmed > 0) {
            const auto n = static_cast<double>(confirmed);
            result.cpuUs = (probe::cpuSeconds(server) - serverCpuStart) * 1e6 / n;
            result.clientCpuUs = (threadCpuUs() - clientCpuStart) / n;
        }
    }
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    return result;
}

void print(const char* name, int round, Result& r) {
    std::printf("%-8s %5d %11.0f %7zu %10.1f %10.1f %10.1f %9.1f %9.1f\n", name, round, r.rate,
                r.failed, r.delays.percentile(50), r.delays.percentile(99),
                r.delays.percentile(99.9), r.cpuUs, r.clientCpuUs);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SERVER_PATH [SECONDS [ROUNDS]]\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const double seconds = argc > 2 ? std::stod(argv[2]) : 5;
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
    try {
        std::printf("%-8s %5s %11s %7s %10s %10s %10s %9s %9s\n", "run", "round", "frames/s",
                    "failed", "p50 us", "p99 us", "p99.9 us", "cpu us/f", "client");
        std::vector<std::string> table;
        for (int round = 1; round <= rounds; ++round) {
            Result raw = rawRun(seconds, 0);
            print("raw", round, raw);
            Result bridge = bridgeRun(argv[1], seconds, 0);
            print("bridge", round, bridge);
            Result together = bridgeRun(argv[1], seconds, 0, 16);
            print("bridge16", round, together);
            Result rawPaced = rawRun(seconds, kPacedRate);
            print("raw1k", round, rawPaced);
            Result paced = bridgeRun(argv[1], seconds, kPacedRate);
            print("paced", round, paced);
            char line[512];
            std::snprintf(line, sizeof line,
                          "round %d: confirmed/s bridge / raw writer %5.1f %% (goal >= 50 %%), "
                          "written 16 together %5.1f %%; server CPU per confirmed frame / "
                          "raw writer's per frame %.2f x; "
                          "at 1,000/s request to confirmation p50 %.2f ms, p99 %.2f ms "
                          "(raw write to receipt %.2f / %.2f ms)",
                          round, raw.rate > 0 ? 100.0 * bridge.rate / raw.rate : 0.0,
                          raw.rate > 0 ? 100.0 * together.rate / raw.rate : 0.0,
                          raw.cpuUs > 0 ? bridge.cpuUs / raw.cpuUs : 0.0,
                          paced.delays.percentile(50) / 1000, paced.delays.percentile(99) / 1000,
                          rawPaced.delays.percentile(50) / 1000,
                          rawPaced.delays.percentile(99) / 1000);
            table.push_back(line);
        }
        std::printf("\n== the same rounds' ratios\n");
        for (const auto& line : table) std::printf("  %s\n", line.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "can_transmit: %s\n", e.what());
        return 1;
    }
    return 0;
}
