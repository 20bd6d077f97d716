// Load generator for velkor-server, run inside the CAN test bed (as root, with
// vcan0 and vcan1 up). It starts the server, floods the buses from raw CAN
// sockets and measures what subscribed TCP clients receive, next to a plain
// raw CAN reader on each flooded bus in the same run (the kernel's ceiling),
// and prints each scenario's ratio against that reader in a closing table.
//
//   server_bench SERVER_PATH [SECONDS [SCENARIO[,SCENARIO...]]]
//       (flood1 flood4 slow4 paced1 paced each1 each4 cpu1 times1 errors1 plain4
//       filter4 lat1 lat4 lat16 many32; all when none is named)
//   server_bench --outside CONTROL_PORT BRIDGE_PORT SERVER_PATH [SECONDS [SCENARIO]]
//   server_bench --clients CONTROL_PORT BRIDGE_PORT
//
// With --outside the clients run outside the test bed, as an engineer's PC
// reaches a board over the network: the server listens on every address, and
// a second server_bench started with --clients on the other side of the VM's
// forwarded ports runs them. The two agree on each scenario over a control
// connection: the one in the test bed sends the subscriptions of every client,
// the other answers once they are subscribed, and after the flood it sends back
// what each client received.
//
// Every flooded frame carries 8 data bytes: the bus number, a 24-bit sequence
// number, so a receiver can count what it missed, and the microseconds of the
// steady clock when it was written (the low 32 bits), so a receiver in the
// test bed can tell how long the frame took to reach it: lat1, lat4 and lat16
// compare that delay at the bridge's clients with a raw reader's (clients
// outside the test bed have another clock: these scenarios need them inside).
// The server runs at verbosity 3, so that its drop warnings are counted too.
//
// A client's subscription is a bus name, optionally with one subscription
// option: "vcan0+times" (receive times), "vcan0+errors" (error frames),
// "vcan0+filter" (a filter for 0x7FF, an identifier the flood never carries).
// times1, errors1 and filter4 cost those options: each compares the server's
// CPU per frame with that of a scenario without them in the same run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Sockets.hpp"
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
    return static_cast<uint64_t>(data8[1]) << 16 | static_cast<uint64_t>(data8[2]) << 8 | data8[3];
}

uint32_t steadyMicros() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
}

void stampFrame(uint8_t* data8, int bus, uint64_t seq) {
    data8[0] = static_cast<uint8_t>(bus);
    for (int i = 1; i <= 3; ++i) data8[i] = static_cast<uint8_t>(seq >> (8 * (3 - i)));
    const uint32_t now = steadyMicros();
    std::memcpy(data8 + 4, &now, sizeof now);
}

// Counts the frames of each bus and the gaps in their sequence numbers and,
// when asked, keeps each frame's delay from its write to its count.
struct Tally {
    std::atomic<uint64_t> received[kBuses]{};
    uint64_t next[kBuses]{};
    std::atomic<uint64_t> gaps[kBuses]{};
    bool keepDelays = false;
    std::vector<uint32_t> delaysUs;
    void count(const uint8_t* data8) {
        const int bus = data8[0];
        if (bus < 0 || bus >= kBuses) return;
        const uint64_t seq = sequenceOf(data8);
        if (seq > next[bus]) gaps[bus] += seq - next[bus];
        next[bus] = seq + 1;
        ++received[bus];
        if (keepDelays) {
            uint32_t written = 0;
            std::memcpy(&written, data8 + 4, sizeof written);
            delaysUs.push_back(steadyMicros() - written);  // modulo 2^32, as written
        }
    }
};

// The p50, p99 and p99.9 of delays, in milliseconds.
using Percentiles = std::array<double, 3>;
Percentiles percentilesOf(std::vector<uint32_t> us) {
    Percentiles out{};
    if (us.empty()) return out;
    std::sort(us.begin(), us.end());
    const double points[] = {50, 99, 99.9};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] =
            us[static_cast<std::size_t>(points[i] / 100.0 * static_cast<double>(us.size() - 1))] /
            1000.0;
    return out;
}

// A flooder writes frames to one bus, as fast as it can or at a given rate.
// At a rate it behaves as a bus does: never faster. A flooder that the test
// bed's VM stalled catches up with at most kCatchUp of backlog and skips the
// rest of the slots it missed; sent at flood speed, they would be a burst no
// bus carries.
struct Flooder {
    static constexpr double kCatchUp = 0.010;  // seconds
    int bus;
    double rate;  // frames per second, 0 = flat out
    // Error frames (controller problem) instead of data frames, as a
    // controller's driver reports them; the same 8 data bytes.
    bool errorFrames = false;
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> skipped{0};  // slots of the rate that were not sent
    std::atomic<bool>* stop;
    void run() {
        const std::string name = "vcan" + std::to_string(bus);
        const int fd = openCan(name.c_str());
        can_frame frame{};
        frame.can_id =
            errorFrames ? CAN_ERR_FLAG | CAN_ERR_CRTL : 0x100 + static_cast<canid_t>(bus);
        frame.can_dlc = 8;
        const auto start = Clock::now();
        uint64_t seq = 0;
        while (!stop->load(std::memory_order_relaxed)) {
            if (rate > 0) {
                const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                const double due = elapsed * rate - static_cast<double>(skipped.load());
                const double backlog = due - static_cast<double>(seq);
                if (backlog > kCatchUp * rate)
                    skipped += static_cast<uint64_t>(backlog - kCatchUp * rate);
                if (static_cast<double>(seq) >= due) {
                    std::this_thread::sleep_for(500us);
                    continue;
                }
            }
            stampFrame(frame.data, bus, seq);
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

// CPU time (user + system) of the calling thread, in seconds.
double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A raw CAN reader of one bus: the kernel's ceiling. Its socket gets the
// receive buffer the server asks for, so both start from the same queue.
// Per frame it reads as can-utils reads, one poll and one read per frame: its
// CPU time is the reference of the CPU scenario. Batched, it sleeps 5 ms and
// then takes what has queued: it still sees every frame the kernel delivered,
// but leaves the test bed's CPUs to the server, as a board's bus would.
struct RawReader {
    int bus = 0;
    bool batched = false;
    Tally tally;
    std::atomic<bool>* stop;
    std::atomic<bool>* counting;  // the flood is on: CPU time counts
    double cpuSeconds = 0;
    void run() {
        const std::string name = "vcan" + std::to_string(bus);
        const int fd = openCan(name.c_str());
        const int bytes = 2 * 1024 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
        double cpuStart = -1;
        while (!stop->load(std::memory_order_relaxed)) {
            if (cpuStart < 0 && counting->load()) cpuStart = threadCpuSeconds();
            if (batched) {
                std::this_thread::sleep_for(5ms);
                readQueued(fd);
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            can_frame frame{};
            if (::read(fd, &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame) &&
                frame.can_dlc == 8)
                tally.count(frame.data);
        }
        if (cpuStart >= 0) cpuSeconds = threadCpuSeconds() - cpuStart;
        ::close(fd);
    }

    // Takes every queued frame, a batch per system call.
    void readQueued(int fd) {
        constexpr unsigned kBatch = 256;
        if (batch.empty()) {
            frames.resize(kBatch);
            iov.resize(kBatch);
            batch.resize(kBatch);
            for (unsigned i = 0; i < kBatch; ++i) {
                iov[i] = {&frames[i], sizeof frames[i]};
                batch[i].msg_hdr.msg_iov = &iov[i];
                batch[i].msg_hdr.msg_iovlen = 1;
            }
        }
        for (;;) {
            const int n = ::recvmmsg(fd, batch.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) return;
            for (int i = 0; i < n; ++i)
                if (batch[i].msg_len == sizeof(can_frame) && frames[i].can_dlc == 8)
                    tally.count(frames[i].data);
            if (n < static_cast<int>(kBatch)) return;
        }
    }
    std::vector<can_frame> frames;
    std::vector<iovec> iov;
    std::vector<mmsghdr> batch;
};

// The identifier of "+filter" subscriptions: the flood never carries it.
constexpr uint32_t kFilteredId = 0x7FF;

// A subscription ("vcan0" or "vcan0+OPTION") as the NOTIFY_START that asks for it.
void setSubscription(VelkorMessage_Request& request, const std::string& subscription) {
    const auto plus = subscription.find('+');
    request.set_ifname(subscription.substr(0, plus));
    if (plus == std::string::npos) return;
    const std::string option = subscription.substr(plus + 1);
    auto* options = request.mutable_notifyoptions();
    if (option == "times") {
        options->set_receivetimes(true);
    } else if (option == "errors") {
        options->set_errorframes(true);
    } else if (option == "filter") {
        auto* filter = options->add_filters();
        filter->set_canid(kFilteredId);
        filter->set_canmask(CAN_SFF_MASK);
    } else {
        throw std::runtime_error("unknown subscription option " + option);
    }
}

void sendRequest(int fd, VelkorMessage_Request_RequestType type, uint32_t id,
                 const std::string& subscription) {
    VelkorMessage m;
    m.mutable_request()->set_requesttype(type);
    m.mutable_request()->set_requestid(id);
    setSubscription(*m.mutable_request(), subscription);
    const auto frame = *velkor::encodeFrame(m);
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        throw std::runtime_error("send failed");
}

// One subscribed TCP client. It learns its session id, subscribes and then
// reads CAN_RX notifications, taking the sequence from the frame's data
// (the last 8 bytes of the message) without decoding the whole message.
struct BridgeClient {
    int fd = -1;
    Tally tally;  // tally.keepDelays: set before run()
    std::atomic<bool>* stop;
    std::atomic<bool> ready{false};

    void run(int port, std::vector<std::string> buses) {
        while ((fd = support::connectLoopback(port)) < 0) std::this_thread::sleep_for(50ms);
        // One blocking read per wake-up, so that the clients take no more of
        // the test bed's CPU than they must; the timeout lets them see `stop`.
        const timeval timeout{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sendRequest(fd, VelkorMessage_Request::INFO, 0, "");
        velkor::FrameReader reader(1 << 20);
        std::size_t answers = 0;
        // A receive time follows the frame in the message: such messages are
        // decoded whole.
        const bool timed = std::any_of(buses.begin(), buses.end(), [](const std::string& b) {
            return b.find("+times") != std::string::npos;
        });
        VelkorMessage notification;
        uint32_t sid = 0;
        while (!stop->load(std::memory_order_relaxed)) {
            const auto room = reader.room();
            const ssize_t n = ::recv(fd, room.data(), room.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) break;
            reader.received(static_cast<std::size_t>(n));
            while (const auto frame = reader.next()) {
                const uint8_t* body = velkor::FrameReader::bodyOf(*frame).data();
                const std::size_t len = frame->size() - velkor::kLengthPrefixSize;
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
                } else if (timed) {
                    if (velkor::decodeBody(body, len, notification) &&
                        notification.response().canframe().data().size() == 8)
                        tally.count(reinterpret_cast<const uint8_t*>(
                            notification.response().canframe().data().data()));
                } else if (len >= 8) {
                    tally.count(body + len - 8);
                }
            }
        }
        ::close(fd);
    }
};

using Received = std::array<uint64_t, kBuses>;                // frames of each bus, per client
using Subscriptions = std::vector<std::vector<std::string>>;  // buses, per client

// The clients of one scenario, wherever they run.
class ClientGroup {
  public:
    virtual ~ClientGroup() = default;
    // Ends the clients and returns what each received.
    virtual std::vector<Received> stop() = 0;
    // Once stopped: each client's delays, when they were kept (clients in
    // the test bed only).
    virtual std::vector<Percentiles> delays() const { return {}; }
};

// Clients in this process, one thread each; connected and subscribed once
// the constructor returns.
class LocalClients : public ClientGroup {
  public:
    LocalClients(int port, const Subscriptions& subscriptions, bool keepDelays = false) {
        for (std::size_t i = 0; i < subscriptions.size(); ++i) {
            clients.push_back(std::make_unique<BridgeClient>());
            clients.back()->stop = &stopFlag;
            clients.back()->tally.keepDelays = keepDelays;
        }
        for (std::size_t i = 0; i < clients.size(); ++i)
            threads.emplace_back([client = clients[i].get(), port, buses = subscriptions[i]] {
                client->run(port, buses);
            });
        for (auto& c : clients)
            while (!c->ready) std::this_thread::sleep_for(10ms);
    }
    ~LocalClients() override { join(); }

    std::vector<Received> stop() override {
        join();
        std::vector<Received> received;
        for (const auto& c : clients)
            received.push_back({c->tally.received[0].load(), c->tally.received[1].load()});
        return received;
    }
    std::vector<Percentiles> delays() const override {
        std::vector<Percentiles> out;
        for (const auto& c : clients)
            if (c->tally.keepDelays) out.push_back(percentilesOf(c->tally.delaysUs));
        return out;
    }

  private:
    void join() {
        stopFlag = true;
        for (auto& t : threads) t.join();
        threads.clear();
    }

    std::atomic<bool> stopFlag{false};
    std::vector<std::unique_ptr<BridgeClient>> clients;
    std::vector<std::thread> threads;
};

// One end of the control connection between the two halves of an --outside
// run: lines of text.
class ControlLink {
  public:
    explicit ControlLink(int socketFd) : fd(socketFd) {}
    ControlLink(const ControlLink&) = delete;
    ControlLink& operator=(const ControlLink&) = delete;
    ~ControlLink() { ::close(fd); }

    void send(const std::string& line) {
        if (!support::sendAll(fd, line + "\n")) throw std::runtime_error("control connection lost");
    }
    // The next line; waits at most timeoutMs for it (-1: as long as it takes).
    std::string receive(int timeoutMs = -1) {
        for (;;) {
            const auto end = pending.find('\n');
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                throw std::runtime_error("control connection silent");
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) throw std::runtime_error("control connection closed");
            pending.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void expect(const std::string& wanted) {
        const std::string line = receive();
        if (line != wanted)
            throw std::runtime_error("control connection: \"" + wanted + "\" expected, \"" + line +
                                     "\" received");
    }

  private:
    int fd;
    std::string pending;
};

constexpr const char* kControlHello = "server_bench control";

// The --clients half connects through the VM's forwarded port, which accepts
// at once and closes again while nothing in the VM listens: it tries until the
// other half greets it.
std::unique_ptr<ControlLink> connectControl(int port) {
    const auto deadline = Clock::now() + 600s;
    while (Clock::now() < deadline) {
        if (const int fd = support::connectLoopback(port); fd >= 0) {
            auto link = std::make_unique<ControlLink>(fd);
            try {
                if (link->receive(10000) == kControlHello) return link;
            } catch (const std::runtime_error&) {
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    throw std::runtime_error("no control connection from the test bed");
}

// The half in the test bed waits for the --clients half on every address.
std::unique_ptr<ControlLink> acceptControl(int port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0)
        throw std::runtime_error("cannot listen on the control port");
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 300000) <= 0) throw std::runtime_error("the --clients half never came");
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (fd < 0) throw std::runtime_error("accept failed on the control port");
    auto link = std::make_unique<ControlLink>(fd);
    link->send(kControlHello);
    return link;
}

// Clients outside the test bed, run by the --clients half at the other end
// of the control connection.
class RemoteClients : public ClientGroup {
  public:
    RemoteClients(ControlLink& control, const Subscriptions& subscriptions)
        : link(control), count(subscriptions.size()) {
        link.send("clients " + std::to_string(count));
        for (const auto& buses : subscriptions) {
            std::string line;
            for (const auto& bus : buses) line += (line.empty() ? "" : " ") + bus;
            link.send(line);
        }
        link.expect("ready");
    }

    std::vector<Received> stop() override {
        link.send("stop");
        std::vector<Received> received(count);
        for (auto& r : received) {
            std::istringstream fields(link.receive());
            for (auto& frames : r)
                if (!(fields >> frames)) throw std::runtime_error("control connection: bad tally");
        }
        return received;
    }

  private:
    ControlLink& link;
    std::size_t count;
};

// The --clients half: runs each scenario's clients as the half in the test
// bed asks, until it says it is done.
int runClientsFor(int controlPort, int bridgePort) {
    auto link = connectControl(controlPort);
    for (;;) {
        const std::string line = link->receive();
        if (line == "done") return 0;
        if (line.rfind("clients ", 0) != 0)
            throw std::runtime_error("control connection: unexpected \"" + line + "\"");
        Subscriptions subscriptions(std::stoul(line.substr(8)));
        for (auto& buses : subscriptions) {
            std::istringstream names(link->receive());
            for (std::string name; names >> name;) buses.push_back(name);
        }
        LocalClients clients(bridgePort, subscriptions);
        link->send("ready");
        link->expect("stop");
        for (const auto& r : clients.stop())
            link->send(std::to_string(r[0]) + " " + std::to_string(r[1]));
    }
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

// The machine's CPU time so far, busy and in all (clock ticks of every CPU).
struct MachineTicks {
    unsigned long long busy = 0;
    unsigned long long total = 0;
};

MachineTicks machineTicks() {
    MachineTicks t;
    FILE* file = std::fopen("/proc/stat", "r");
    if (!file) return t;
    unsigned long long field[8]{};
    if (std::fscanf(file, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &field[0], &field[1],
                    &field[2], &field[3], &field[4], &field[5], &field[6], &field[7]) == 8) {
        for (auto f : field) t.total += f;
        t.busy = t.total - field[3] - field[4];  // all but idle and iowait
    }
    std::fclose(file);
    return t;
}

// Drop warnings of the server's log, per bus, from the given file offset on.
struct DropWarnings {
    uint64_t records[kBuses]{};
    uint64_t frames[kBuses]{};
    uint64_t unsent = 0;  // messages a full client queue refused
};

DropWarnings readDropWarnings(const std::string& logPath, long& offset) {
    DropWarnings w;
    FILE* file = std::fopen(logPath.c_str(), "r");
    if (!file) return w;
    std::fseek(file, offset, SEEK_SET);
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        if (std::strstr(line, "Could not send, too many are unsent")) ++w.unsent;
        const char* at = std::strstr(line, "[ overflow @ vcan");
        if (!at) continue;
        const int bus = at[17] - '0';
        const char* count = std::strstr(at, " ]: ");
        if (bus < 0 || bus >= kBuses || !count) continue;
        ++w.records[bus];
        w.frames[bus] += std::strtoull(count + 4, nullptr, 10);
    }
    offset = std::ftell(file);
    std::fclose(file);
    return w;
}

struct Scenario {
    const char* name;
    const char* title;
    int clients;
    std::vector<std::string> subscriptions;  // of every client
    std::vector<double> rates;               // per bus from vcan0, 0 = flat out
    double secondsFactor;                    // of the SECONDS argument
    // Instead: `clients` clients on each of the subscriptions' buses, each
    // subscribed to its own bus only.
    bool perBus = false;
    // Only loss counts: the raw readers read in batches (see RawReader).
    bool batchedReaders = false;
    // The first optionClients clients subscribe with optionSubscription
    // instead ("vcan0+times", say).
    int optionClients = 0;
    const char* optionSubscription = "";
    // The flooders write error frames.
    bool errorFrames = false;
    // A scenario of the same run to compare the server's CPU per frame with.
    const char* baseline = nullptr;
    // The receivers keep each frame's delay (clients in the test bed only).
    bool delays = false;

    int totalClients() const {
        return perBus ? clients * static_cast<int>(subscriptions.size()) : clients;
    }
    std::vector<std::string> subscriptionsOf(int client) const {
        if (client < optionClients) return {optionSubscription};
        if (!perBus) return subscriptions;
        return {subscriptions[static_cast<std::size_t>(client) % subscriptions.size()]};
    }
    bool subscribed(std::size_t client, std::size_t bus) const {
        const std::string busName = "vcan" + std::to_string(bus);
        for (const auto& subscription : subscriptionsOf(static_cast<int>(client)))
            if (subscription.substr(0, subscription.find('+')) == busName) return true;
        return false;
    }
};

struct Result {
    double seconds;
    std::vector<uint64_t> sent;     // per flooded bus
    std::vector<uint64_t> skipped;  // slots a stalled paced flooder did not send
    std::vector<double> rawRate;
    std::vector<uint64_t> rawLoss;
    double rawCpuSeconds = 0;  // the vcan0 reader's, while the flood ran
    std::vector<double> clientRate;
    std::vector<std::vector<uint64_t>> clientLoss;  // per client, per flooded bus
    double serverCpuSeconds = 0;
    double machineBusy = 0;  // share of all CPUs busy while the flood ran
    double serverUserPer100k = 0;
    double serverSystemPer100k = 0;
    DropWarnings warnings;
    Percentiles rawDelays{};                // the vcan0 reader's, when kept
    std::vector<Percentiles> clientDelays;  // when kept

    double lossPercent(uint64_t lost, std::size_t bus) const {
        return sent[bus] ? 100.0 * static_cast<double>(lost) / static_cast<double>(sent[bus]) : 0;
    }
    // The largest share any client lost of any bus, and that bus's raw share.
    std::pair<double, double> worstClientLoss() const {
        double worst = -1, raw = 0;
        for (const auto& perBus : clientLoss)
            for (std::size_t bus = 0; bus < perBus.size(); ++bus)
                if (lossPercent(perBus[bus], bus) > worst) {
                    worst = lossPercent(perBus[bus], bus);
                    raw = lossPercent(rawLoss[bus], bus);
                }
        return {worst, raw};
    }
};

// Starts a scenario's clients, here or outside the test bed.
using StartClients =
    std::function<std::unique_ptr<ClientGroup>(const Subscriptions&, bool keepDelays)>;

Result runScenario(pid_t server, const StartClients& startClients, const Scenario& sc,
                   double seconds, const std::string& logPath, long& logOffset) {
    const std::size_t buses = sc.rates.size();
    std::atomic<bool> stopFlood{false};
    std::atomic<bool> stopReaders{false};
    std::atomic<bool> counting{false};
    Subscriptions subscriptions;
    for (int i = 0; i < sc.totalClients(); ++i) subscriptions.push_back(sc.subscriptionsOf(i));
    const auto clients = startClients(subscriptions, sc.delays);
    std::vector<std::thread> threads;

    std::vector<std::unique_ptr<RawReader>> raws;
    for (std::size_t bus = 0; bus < buses; ++bus) {
        raws.push_back(std::make_unique<RawReader>());
        raws.back()->bus = static_cast<int>(bus);
        raws.back()->stop = &stopReaders;
        raws.back()->counting = &counting;
        raws.back()->batched = sc.batchedReaders;
        raws.back()->tally.keepDelays = sc.delays;
    }
    for (auto& r : raws) threads.emplace_back([r = r.get()] { r->run(); });
    std::this_thread::sleep_for(200ms);
    readDropWarnings(logPath, logOffset);  // earlier scenarios' records

    std::vector<std::unique_ptr<Flooder>> flooders;
    for (std::size_t bus = 0; bus < buses; ++bus) {
        auto f = std::make_unique<Flooder>();
        f->bus = static_cast<int>(bus);
        f->rate = sc.rates[bus];
        f->errorFrames = sc.errorFrames;
        f->stop = &stopFlood;
        flooders.push_back(std::move(f));
    }
    const CpuTime cpuBefore = cpuSeconds(server);
    const MachineTicks ticksBefore = machineTicks();
    counting = true;
    const auto start = Clock::now();
    std::vector<std::thread> floodThreads;
    for (auto& f : flooders) floodThreads.emplace_back([f = f.get()] { f->run(); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * sc.secondsFactor));
    stopFlood = true;
    for (auto& t : floodThreads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const MachineTicks ticksAfter = machineTicks();
    // Let what is in flight arrive before counting.
    std::this_thread::sleep_for(2s);
    const CpuTime cpuAfter = cpuSeconds(server);
    stopReaders = true;
    for (auto& t : threads) t.join();
    const std::vector<Received> received = clients->stop();
    // A drop report may wait up to a second for its turn.
    std::this_thread::sleep_for(1100ms);

    Result r{};
    r.seconds = elapsed;
    uint64_t totalSent = 0;
    for (std::size_t bus = 0; bus < buses; ++bus) {
        r.sent.push_back(flooders[bus]->sent.load());
        r.skipped.push_back(flooders[bus]->skipped.load());
        totalSent += r.sent[bus];
        r.rawRate.push_back(static_cast<double>(raws[bus]->tally.received[bus]) / elapsed);
        r.rawLoss.push_back(r.sent[bus] - raws[bus]->tally.received[bus]);
    }
    r.rawCpuSeconds = raws[0]->cpuSeconds;
    if (sc.delays) {
        r.rawDelays = percentilesOf(raws[0]->tally.delaysUs);
        r.clientDelays = clients->delays();
    }
    for (std::size_t i = 0; i < received.size(); ++i) {
        r.clientRate.push_back(static_cast<double>(received[i][0] + received[i][1]) / elapsed);
        std::vector<uint64_t> loss;
        for (std::size_t bus = 0; bus < buses; ++bus)
            loss.push_back(sc.subscribed(i, bus) ? r.sent[bus] - received[i][bus] : 0);
        r.clientLoss.push_back(loss);
    }
    r.serverCpuSeconds = cpuAfter.user + cpuAfter.system - cpuBefore.user - cpuBefore.system;
    const double per100k = 100000.0 / static_cast<double>(totalSent);
    r.serverUserPer100k = (cpuAfter.user - cpuBefore.user) * per100k;
    r.serverSystemPer100k = (cpuAfter.system - cpuBefore.system) * per100k;
    r.warnings = readDropWarnings(logPath, logOffset);
    if (ticksAfter.total > ticksBefore.total)
        r.machineBusy = static_cast<double>(ticksAfter.busy - ticksBefore.busy) /
                        static_cast<double>(ticksAfter.total - ticksBefore.total);
    return r;
}

void print(const Scenario& sc, const Result& r) {
    std::printf("\n== %s (%.1f s%s)\n", sc.title, r.seconds,
                sc.batchedReaders ? ", raw readers batched" : "");
    for (std::size_t bus = 0; bus < r.sent.size(); ++bus) {
        std::printf(
            "  vcan%zu: flooded %llu frames (%.0f/s, %llu slots skipped); raw reader %.0f "
            "frames/s, lost %llu (%.2f %%); server's drop warnings %llu, %llu frames\n",
            bus, static_cast<unsigned long long>(r.sent[bus]),
            static_cast<double>(r.sent[bus]) / r.seconds,
            static_cast<unsigned long long>(r.skipped[bus]), r.rawRate[bus],
            static_cast<unsigned long long>(r.rawLoss[bus]), r.lossPercent(r.rawLoss[bus], bus),
            static_cast<unsigned long long>(r.warnings.records[bus]),
            static_cast<unsigned long long>(r.warnings.frames[bus]));
    }
    for (std::size_t i = 0; i < r.clientRate.size(); ++i) {
        std::printf("  client %zu: %.0f frames/s (%.1f %% of raw vcan0), lost", i + 1,
                    r.clientRate[i],
                    r.rawRate[0] > 0 ? 100.0 * r.clientRate[i] / r.rawRate[0] : 0.0);
        for (std::size_t bus = 0; bus < r.clientLoss[i].size(); ++bus)
            if (sc.subscribed(i, bus))
                std::printf(" vcan%zu %llu (%.2f %%)", bus,
                            static_cast<unsigned long long>(r.clientLoss[i][bus]),
                            r.lossPercent(r.clientLoss[i][bus], bus));
        std::printf("\n");
    }
    std::printf(
        "  server CPU: %.3f s per 100,000 flooded frames (user %.3f, system %.3f); "
        "messages refused by full client queues: %llu; CPUs busy during the flood: %.0f %%\n",
        r.serverUserPer100k + r.serverSystemPer100k, r.serverUserPer100k, r.serverSystemPer100k,
        static_cast<unsigned long long>(r.warnings.unsent), 100.0 * r.machineBusy);
    if (!sc.delays) return;
    const auto show = [](const char* who, const Percentiles& p) {
        std::printf("  delay from write to %s: p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms\n", who,
                    p[0], p[1], p[2]);
    };
    show("raw reader", r.rawDelays);
    for (std::size_t i = 0; i < r.clientDelays.size(); ++i)
        show(("client " + std::to_string(i + 1)).c_str(), r.clientDelays[i]);
}

double serverCpuPerFrame(const Result& r) {
    return r.serverCpuSeconds / static_cast<double>(r.sent[0]);
}

// One line of the closing table: the scenario's ratio against the raw reader,
// or against its baseline scenario (when that ran too).
std::string ratioLine(const Scenario& sc, const Result& r,
                      const std::map<std::string, Result>& earlier) {
    char text[320];
    const std::string name = sc.name;
    if (sc.delays) {
        if (r.clientDelays.empty()) return name + ": delays need the clients in the test bed";
        // The worst client at each percentile, less the raw reader's.
        Percentiles added{};
        for (std::size_t i = 0; i < added.size(); ++i) {
            double worst = 0;
            for (const auto& c : r.clientDelays) worst = std::max(worst, c[i]);
            added[i] = worst - r.rawDelays[i];
        }
        std::snprintf(text, sizeof text,
                      "%-8s delay added, worst client - raw reader: p50 %.3f, p99 %.3f, p99.9 "
                      "%.3f ms (raw %.3f / %.3f / %.3f; goal p50 <= 0.3, p99 <= 1)",
                      sc.name, added[0], added[1], added[2], r.rawDelays[0], r.rawDelays[1],
                      r.rawDelays[2]);
        return text;
    }
    if (name == "many32") {
        uint64_t worst = 0;
        for (const auto& perBus : r.clientLoss) worst = std::max(worst, perBus[0]);
        const auto base = earlier.find(sc.baseline);
        if (base == earlier.end()) {
            std::snprintf(text, sizeof text, "%-8s frames lost by a client %llu (goal 0)", sc.name,
                          static_cast<unsigned long long>(worst));
            return text;
        }
        // CPU per delivered message: the CPU per frame, shared by the clients.
        const double perMessage = serverCpuPerFrame(r) / sc.clients;
        const double basePerMessage = serverCpuPerFrame(base->second);
        std::snprintf(text, sizeof text,
                      "%-8s frames lost by a client %llu (goal 0); CPU per delivered message / "
                      "in %s %.2f x (%.1f / %.1f us)",
                      sc.name, static_cast<unsigned long long>(worst), sc.baseline,
                      perMessage / basePerMessage, perMessage * 1e6, basePerMessage * 1e6);
        return text;
    }
    if (sc.baseline != nullptr) {
        const auto base = earlier.find(sc.baseline);
        if (base == earlier.end()) return std::string(sc.name) + ": its baseline did not run";
        std::snprintf(text, sizeof text,
                      "%-8s CPU per frame, server / in %-7s %6.2f x  (%.1f / %.1f us)", sc.name,
                      sc.baseline, serverCpuPerFrame(r) / serverCpuPerFrame(base->second),
                      serverCpuPerFrame(r) * 1e6, serverCpuPerFrame(base->second) * 1e6);
    } else if (name == "flood1" || name == "flood4") {
        double worst = 1e300;
        for (double rate : r.clientRate) worst = std::min(worst, rate);
        std::snprintf(text, sizeof text,
                      "%-8s delivered per client / raw reader  %6.1f %%  (goal >= %s)", sc.name,
                      r.rawRate[0] > 0 ? 100.0 * worst / r.rawRate[0] : 0.0,
                      name == "flood1" ? "40 %" : "20 %");
    } else if (name == "slow4") {
        uint64_t worst = 0;
        for (const auto& perBus : r.clientLoss) worst = std::max(worst, perBus[0]);
        std::snprintf(text, sizeof text,
                      "%-8s frames lost by a client            %6llu    (raw reader %llu; goal 0)",
                      sc.name, static_cast<unsigned long long>(worst),
                      static_cast<unsigned long long>(r.rawLoss[0]));
    } else if (name == "paced1" || name == "paced" || name == "each1" || name == "each4") {
        const auto [client, raw] = r.worstClientLoss();
        const bool one = name == "paced1" || name == "each1";
        std::snprintf(text, sizeof text,
                      "%-8s lost by a client / by raw reader   %5.2f %% / %.2f %%  (goal %s)",
                      sc.name, client, raw, one ? "<= raw" : "<= raw + 2 points");
    } else {
        const double serverPerFrame = r.serverCpuSeconds / static_cast<double>(r.sent[0]);
        const double rawPerFrame = r.rawCpuSeconds / static_cast<double>(r.sent[0]);
        std::snprintf(
            text, sizeof text,
            "%-8s CPU per frame, server / raw reader %6.2f x  (%.1f / %.1f us; goal <= 2 x)",
            sc.name, rawPerFrame > 0 ? serverPerFrame / rawPerFrame : 0.0, serverPerFrame * 1e6,
            rawPerFrame * 1e6);
    }
    return text;
}

// Waits until the server accepts connections (a client that came through
// the VM's forwarded port earlier would be closed at once).
void waitForServer(int port) {
    const auto deadline = Clock::now() + 60s;
    for (;;) {
        if (const int fd = support::connectLoopback(port); fd >= 0) {
            ::close(fd);
            return;
        }
        if (Clock::now() > deadline) throw std::runtime_error("the server does not listen");
        std::this_thread::sleep_for(50ms);
    }
}

// The server under test, ended when the run ends however it ends.
struct ServerProcess {
    pid_t pid = -1;
    ServerProcess(const std::string& path, const char* host, int port, const std::string& logPath) {
        const std::string portText = std::to_string(port);
        pid = ::fork();
        if (pid == 0) {
            const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, STDOUT_FILENO);
            ::execl(path.c_str(), path.c_str(), "--host", host, "--port", portText.c_str(), "-c",
                    "vcan0", "-c", "vcan1", "-v", "3", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--outside CONTROL_PORT BRIDGE_PORT] SERVER_PATH [SECONDS [SCENARIO]]\n"
                 "       %s --clients CONTROL_PORT BRIDGE_PORT\n",
                 self, self);
    return 2;
}

int run(const char* self, std::vector<std::string> args) {
    if (!args.empty() && args[0] == "--clients") {
        if (args.size() != 3) return usage(self);
        return runClientsFor(std::stoi(args[1]), std::stoi(args[2]));
    }
    const bool outside = !args.empty() && args[0] == "--outside";
    int controlPort = 0;
    int port = 0;
    if (outside) {
        if (args.size() < 4) return usage(self);
        controlPort = std::stoi(args[1]);
        port = std::stoi(args[2]);
        args.erase(args.begin(), args.begin() + 3);
    } else {
        if (args.empty()) return usage(self);
        port = support::freePort();
    }
    const double seconds = args.size() > 1 ? std::stod(args[1]) : 5.0;
    // The server's console goes to $SERVER_LOG, by default a file of the run.
    const char* logEnv = std::getenv("SERVER_LOG");
    const std::string logPath = logEnv ? logEnv : "/tmp/velkor-server-bench.log";
    const ServerProcess server(args[0], outside ? "0.0.0.0" : "127.0.0.1", port, logPath);
    waitForServer(port);

    std::unique_ptr<ControlLink> control;
    StartClients startClients = [port](const Subscriptions& buses,
                                       bool keepDelays) -> std::unique_ptr<ClientGroup> {
        return std::make_unique<LocalClients>(port, buses, keepDelays);
    };
    if (outside) {
        control = acceptControl(controlPort);
        startClients = [&control](const Subscriptions& buses,
                                  bool /*keepDelays*/) -> std::unique_ptr<ClientGroup> {
            return std::make_unique<RemoteClients>(*control, buses);
        };
    }

    const std::vector<Scenario> scenarios = {
        {"flood1", "flood on vcan0, 1 client", 1, {"vcan0"}, {0}, 1},
        {"flood4", "flood on vcan0, 4 clients", 4, {"vcan0"}, {0}, 1},
        {"slow4", "8,000 frames/s on vcan0, 4 clients", 4, {"vcan0"}, {8000}, 2, false, true},
        {"paced1",
         "8,000 frames/s on each of vcan0 and vcan1, 1 client on both",
         1,
         {"vcan0", "vcan1"},
         {8000, 8000},
         2,
         false,
         true},
        {"paced",
         "8,000 frames/s on each of vcan0 and vcan1, 4 clients on both",
         4,
         {"vcan0", "vcan1"},
         {8000, 8000},
         2,
         false,
         true},
        {"each1",
         "8,000 frames/s on each of vcan0 and vcan1, 1 client on each",
         1,
         {"vcan0", "vcan1"},
         {8000, 8000},
         2,
         true,
         true},
        {"each4",
         "8,000 frames/s on each of vcan0 and vcan1, 4 clients on each",
         4,
         {"vcan0", "vcan1"},
         {8000, 8000},
         2,
         true,
         true},
        {"cpu1", "2,000 frames/s on vcan0, 1 client", 1, {"vcan0"}, {2000}, 2},
        {"times1",
         "2,000 frames/s on vcan0, 1 client with receive times",
         1,
         {"vcan0"},
         {2000},
         2,
         false,
         false,
         1,
         "vcan0+times",
         false,
         "cpu1"},
        {"errors1",
         "2,000 error frames/s on vcan0, 1 client asking for them",
         1,
         {"vcan0"},
         {2000},
         2,
         false,
         false,
         1,
         "vcan0+errors",
         true,
         "cpu1"},
        {"plain4", "8,000 frames/s on vcan0, 4 clients", 4, {"vcan0"}, {8000}, 2},
        {"filter4",
         "8,000 frames/s on vcan0, 4 clients, 3 filtered to another identifier",
         4,
         {"vcan0"},
         {8000},
         2,
         false,
         false,
         3,
         "vcan0+filter",
         false,
         "plain4"},
        {"lat1",
         "2,000 frames/s on vcan0, 1 client, delays",
         1,
         {"vcan0"},
         {2000},
         2,
         false,
         false,
         0,
         "",
         false,
         nullptr,
         true},
        {"lat4",
         "2,000 frames/s on vcan0, 4 clients, delays",
         4,
         {"vcan0"},
         {2000},
         2,
         false,
         false,
         0,
         "",
         false,
         nullptr,
         true},
        {"lat16",
         "2,000 frames/s on vcan0, 16 clients, delays",
         16,
         {"vcan0"},
         {2000},
         2,
         false,
         false,
         0,
         "",
         false,
         nullptr,
         true},
        {"many32",
         "2,000 frames/s on vcan0, 32 clients",
         32,
         {"vcan0"},
         {2000},
         2,
         false,
         false,
         0,
         "",
         false,
         "cpu1"},
    };
    // An optional third argument runs the scenarios it names (comma-separated).
    const std::string only = args.size() > 2 ? "," + args[2] + "," : "";
    long logOffset = 0;
    std::vector<std::string> table;
    std::map<std::string, Result> results;
    for (const auto& sc : scenarios) {
        if (!only.empty() && only.find("," + std::string(sc.name) + ",") == std::string::npos)
            continue;
        const Result r = runScenario(server.pid, startClients, sc, seconds, logPath, logOffset);
        print(sc, r);
        table.push_back(ratioLine(sc, r, results));
        results.emplace(sc.name, r);
    }
    if (control) control->send("done");
    std::printf("\n== ratios against the raw readers of the same run%s\n",
                outside ? " (clients outside the test bed)" : "");
    for (const auto& line : table) std::printf("  %s\n", line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        return run(argv[0], std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "server_bench: %s\n", e.what());
        return 1;
    }
}
