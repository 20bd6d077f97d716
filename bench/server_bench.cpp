// Load generator for velkor-server, run inside the CAN test bed (as root, with
// vcan0 and vcan1 up). It starts the server, floods the buses from raw CAN
// sockets and measures what subscribed TCP clients receive, next to a plain
// raw CAN reader on the same bus (the kernel's ceiling).
//
//   server_bench SERVER_PATH [SECONDS [flood1|flood4|paced|slow1|paced1]]
//
// Every flooded frame carries 8 data bytes: the bus number, then a 56-bit
// sequence number, so a receiver can count what it missed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VelkorFraming.hpp"
#include "VelkorMessage.pb.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBuses = 2;

int openCan(const char* ifName) {
    const int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) throw std::runtime_error("no SocketCAN");
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(if_nametoindex(ifName));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(std::string("cannot bind to ") + ifName);
    return fd;
}

uint64_t sequenceOf(const uint8_t* data8) {
    uint64_t seq = 0;
    for (int i = 1; i < 8; ++i) seq = (seq << 8) | data8[i];
    return seq;
}

// Counts the frames of each bus and the gaps in their sequence numbers.
struct Tally {
    std::atomic<uint64_t> received[kBuses]{};
    uint64_t next[kBuses]{};
    std::atomic<uint64_t> gaps[kBuses]{};
    void count(const uint8_t* data8) {
        const int bus = data8[0];
        if (bus < 0 || bus >= kBuses) return;
        const uint64_t seq = sequenceOf(data8);
        if (seq > next[bus]) gaps[bus] += seq - next[bus];
        next[bus] = seq + 1;
        ++received[bus];
    }
    uint64_t total() const { return received[0] + received[1]; }
};

// A flooder writes frames to one bus, as fast as it can or at a given rate.
struct Flooder {
    int bus;
    double rate;  // frames per second, 0 = flat out
    std::atomic<uint64_t> sent{0};
    std::atomic<bool>* stop;
    void run() {
        const std::string name = "vcan" + std::to_string(bus);
        const int fd = openCan(name.c_str());
        can_frame frame{};
        frame.can_id = 0x100 + static_cast<canid_t>(bus);
        frame.can_dlc = 8;
        const auto start = Clock::now();
        uint64_t seq = 0;
        while (!stop->load(std::memory_order_relaxed)) {
            if (rate > 0) {
                const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                if (static_cast<double>(seq) >= elapsed * rate) {
                    std::this_thread::sleep_for(500us);
                    continue;
                }
            }
            frame.data[0] = static_cast<uint8_t>(bus);
            for (int i = 7; i >= 1; --i) frame.data[i] = static_cast<uint8_t>(seq >> (8 * (7 - i)));
            if (::write(fd, &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame)) {
                ++seq;
                sent = seq;
            } else {
                std::this_thread::sleep_for(50us);  // transmit queue full
            }
        }
        ::close(fd);
    }
};

// A plain raw CAN reader on vcan0.
struct RawReader {
    Tally tally;
    std::atomic<bool>* stop;
    void run() {
        const int fd = openCan("vcan0");
        const int big = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        can_frame frame{};
        while (!stop->load(std::memory_order_relaxed)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (::read(fd, &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame) &&
                frame.can_dlc == 8)
                tally.count(frame.data);
        }
        ::close(fd);
    }
};

void sendRequest(int fd, VelkorMessage_Request_RequestType type, uint32_t id,
                 const std::string& ifName) {
    VelkorMessage m;
    m.mutable_request()->set_requesttype(type);
    m.mutable_request()->set_requestid(id);
    m.mutable_request()->set_ifname(ifName);
    const auto frame = *velkor::encodeFrame(m);
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        throw std::runtime_error("send failed");
}

// One subscribed TCP client. It learns its session id, subscribes and then
// reads CAN_RX notifications, taking the sequence from the frame's data
// (the last 8 bytes of the message) without decoding the whole message.
struct BridgeClient {
    int fd = -1;
    Tally tally;
    std::atomic<bool>* stop;
    std::atomic<bool> ready{false};

    void run(int port, std::vector<std::string> buses) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            std::this_thread::sleep_for(50ms);
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
        }
        sendRequest(fd, VelkorMessage_Request::INFO, 0, "");
        std::vector<uint8_t> buffer;
        std::size_t answers = 0;
        uint32_t sid = 0;
        std::vector<uint8_t> chunk(1 << 20);
        while (!stop->load(std::memory_order_relaxed)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
            std::size_t at = 0;
            while (buffer.size() - at >= 2) {
                const std::size_t len = velkor::bodyLength(buffer.data() + at);
                if (buffer.size() - at < 2 + len) break;
                const uint8_t* body = buffer.data() + at + 2;
                if (!ready) {
                    VelkorMessage m;
                    velkor::decodeBody(body, len, m);
                    if (m.response().responsetype() == VelkorMessage_Response::INFO) {
                        sid = m.response().velkorinfo().sessionprefix();
                        for (std::size_t i = 0; i < buses.size(); ++i)
                            sendRequest(fd, VelkorMessage_Request::NOTIFY_START,
                                        sid | static_cast<uint32_t>(i + 1), buses[i]);
                    } else if (m.response().responsetype() == VelkorMessage_Response::SUCCESS &&
                               ++answers == buses.size()) {
                        ready = true;
                    }
                } else if (len >= 8) {
                    tally.count(body + len - 8);
                }
                at += 2 + len;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
        }
        ::close(fd);
    }
};

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// CPU seconds (user + system) that process pid has used so far.
struct CpuTime {
    double user = 0;
    double system = 0;
};

CpuTime cpuSeconds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::string text(4096, '\0');
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return {};
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

struct Result {
    double seconds;
    uint64_t sent[kBuses];
    double rawRate;
    uint64_t rawLoss;
    std::vector<double> clientRate;
    std::vector<uint64_t> clientLoss;
    double serverUserPer100k;
    double serverSystemPer100k;
};

Result runScenario(pid_t server, int port, int clients, std::vector<std::string> subscriptions,
                   std::vector<double> rates, double seconds) {
    std::atomic<bool> stopFlood{false};
    std::atomic<bool> stopReaders{false};
    std::vector<std::unique_ptr<BridgeClient>> bridgeClients;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        bridgeClients.push_back(std::make_unique<BridgeClient>());
        bridgeClients.back()->stop = &stopReaders;
    }
    for (auto& c : bridgeClients)
        threads.emplace_back([&, client = c.get()] { client->run(port, subscriptions); });
    for (auto& c : bridgeClients)
        while (!c->ready) std::this_thread::sleep_for(10ms);

    RawReader raw;
    raw.stop = &stopReaders;
    threads.emplace_back([&] { raw.run(); });
    std::this_thread::sleep_for(200ms);

    std::vector<std::unique_ptr<Flooder>> flooders;
    for (std::size_t bus = 0; bus < rates.size(); ++bus) {
        auto f = std::make_unique<Flooder>();
        f->bus = static_cast<int>(bus);
        f->rate = rates[bus];
        f->stop = &stopFlood;
        flooders.push_back(std::move(f));
    }
    const CpuTime cpuBefore = cpuSeconds(server);
    const auto start = Clock::now();
    std::vector<std::thread> floodThreads;
    for (auto& f : flooders) floodThreads.emplace_back([f = f.get()] { f->run(); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stopFlood = true;
    for (auto& t : floodThreads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Let what is in flight arrive before counting.
    std::this_thread::sleep_for(2s);
    const CpuTime cpuAfter = cpuSeconds(server);
    stopReaders = true;
    for (auto& t : threads) t.join();

    Result r{};
    r.seconds = elapsed;
    uint64_t totalSent = 0;
    for (int bus = 0; bus < kBuses; ++bus) {
        r.sent[bus] = bus < static_cast<int>(flooders.size()) ? flooders[bus]->sent.load() : 0;
        totalSent += r.sent[bus];
    }
    r.rawRate = static_cast<double>(raw.tally.received[0]) / elapsed;
    r.rawLoss = r.sent[0] - raw.tally.received[0];
    uint64_t expected = 0;
    for (const auto& name : subscriptions) expected += r.sent[name == "vcan0" ? 0 : 1];
    for (auto& c : bridgeClients) {
        r.clientRate.push_back(static_cast<double>(c->tally.total()) / elapsed);
        r.clientLoss.push_back(expected - c->tally.total());
    }
    const double per100k = 100000.0 / static_cast<double>(totalSent);
    r.serverUserPer100k = (cpuAfter.user - cpuBefore.user) * per100k;
    r.serverSystemPer100k = (cpuAfter.system - cpuBefore.system) * per100k;
    return r;
}

void print(const char* title, const Result& r) {
    std::printf("\n== %s (%.1f s)\n", title, r.seconds);
    std::printf(
        "  flooded: vcan0 %llu frames (%.0f/s), vcan1 %llu frames (%.0f/s)\n",
        static_cast<unsigned long long>(r.sent[0]), static_cast<double>(r.sent[0]) / r.seconds,
        static_cast<unsigned long long>(r.sent[1]), static_cast<double>(r.sent[1]) / r.seconds);
    std::printf("  raw CAN reader on vcan0: %.0f frames/s, lost %llu\n", r.rawRate,
                static_cast<unsigned long long>(r.rawLoss));
    for (std::size_t i = 0; i < r.clientRate.size(); ++i)
        std::printf("  client %zu: %.0f frames/s (%.1f %% of raw), lost %llu\n", i + 1,
                    r.clientRate[i], r.rawRate > 0 ? 100.0 * r.clientRate[i] / r.rawRate : 0.0,
                    static_cast<unsigned long long>(r.clientLoss[i]));
    std::printf("  server CPU: %.3f s per 100,000 flooded frames (user %.3f, system %.3f)\n",
                r.serverUserPer100k + r.serverSystemPer100k, r.serverUserPer100k,
                r.serverSystemPer100k);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SERVER_PATH [SECONDS]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::stod(argv[2]) : 5.0;
    const int port = freePort();
    const std::string portText = std::to_string(port);
    const pid_t server = ::fork();
    if (server == 0) {
        // The server's console goes to $SERVER_LOG when given.
        const char* logPath = std::getenv("SERVER_LOG");
        const int out = logPath ? ::open(logPath, O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                : ::open("/dev/null", O_WRONLY);
        ::dup2(out, STDOUT_FILENO);
        ::execl(argv[1], argv[1], "--host", "127.0.0.1", "--port", portText.c_str(), "-c", "vcan0",
                "-c", "vcan1", static_cast<char*>(nullptr));
        _exit(127);
    }

    // An optional third argument runs one scenario only: flood1, flood4 or paced,
    // or one of the diagnostics slow1 (8,000 frames/s on vcan0, 1 client) and
    // paced1 (the paced load with 1 client).
    const std::string only = argc > 3 ? argv[3] : "";
    if (only.empty() || only == "flood1")
        print("flood on vcan0, 1 client", runScenario(server, port, 1, {"vcan0"}, {0}, seconds));
    if (only.empty() || only == "flood4")
        print("flood on vcan0, 4 clients", runScenario(server, port, 4, {"vcan0"}, {0}, seconds));
    if (only == "slow1")
        print("8,000 frames/s on vcan0, 1 client",
              runScenario(server, port, 1, {"vcan0"}, {8000}, 2 * seconds));
    if (only == "paced1")
        print("8,000 frames/s on each of vcan0 and vcan1, 1 client on both",
              runScenario(server, port, 1, {"vcan0", "vcan1"}, {8000, 8000}, 2 * seconds));
    if (only.empty() || only == "paced")
        print("8,000 frames/s on each of vcan0 and vcan1, 4 clients on both",
              runScenario(server, port, 4, {"vcan0", "vcan1"}, {8000, 8000}, 2 * seconds));

    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    return 0;
}
