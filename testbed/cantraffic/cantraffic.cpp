// cantraffic: simulated bus traffic for the demo bench. Every period it writes a
// small set of frames that look like a vehicle's (engine speed, road speed, a
// CAN FD status frame) to each interface named, and keeps going across
// interfaces that go down or appear late.
//   cantraffic [--period-ms N] IFACE...

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Bus {
    std::string name;
    int fd = -1;
};

int openRaw(const std::string& ifName) {
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(::if_nametoindex(ifName.c_str()));
    if (addr.can_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void put16(uint8_t* at, unsigned value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// Writes one tick's frames; false when the interface failed and must be reopened.
bool writeTick(Bus& bus, unsigned tick) {
    const double t = tick * 0.05;
    can_frame engine{};
    engine.can_id = 0x0C9;
    engine.can_dlc = 8;
    put16(engine.data, static_cast<unsigned>(800 + 2200 * (0.5 + 0.5 * std::sin(t))));  // rpm
    engine.data[2] = static_cast<uint8_t>(85 + 5 * std::sin(t / 7));  // coolant °C
    engine.data[7] = static_cast<uint8_t>(tick);                      // counter

    can_frame speed{};
    speed.can_id = CAN_EFF_FLAG | 0x18FEF100;
    speed.can_dlc = 4;
    put16(speed.data, static_cast<unsigned>(100 * (60 + 40 * std::sin(t / 3))));  // km/h × 100

    canfd_frame status{};
    status.can_id = 0x3E8;
    status.len = 16;
    status.flags = CANFD_BRS;
    for (int i = 0; i < 16; ++i) status.data[i] = static_cast<uint8_t>(tick + i);

    return ::write(bus.fd, &engine, CAN_MTU) == CAN_MTU &&
           ::write(bus.fd, &speed, CAN_MTU) == CAN_MTU &&
           (tick % 10 != 0 || ::write(bus.fd, &status, CANFD_MTU) == CANFD_MTU);
}

}  // namespace

int main(int argc, char** argv) {
    int periodMs = 100;
    std::vector<Bus> buses;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--period-ms") == 0 && i + 1 < argc) {
            periodMs = std::max(1, std::atoi(argv[++i]));
        } else {
            buses.push_back({argv[i]});
        }
    }
    if (buses.empty()) {
        std::fprintf(stderr, "usage: cantraffic [--period-ms N] IFACE...\n");
        return 2;
    }
    auto next = std::chrono::steady_clock::now();
    for (unsigned tick = 0;; ++tick) {
        for (Bus& bus : buses) {
            if (bus.fd < 0) bus.fd = openRaw(bus.name);
            if (bus.fd >= 0 && !writeTick(bus, tick)) {
                ::close(bus.fd);
                bus.fd = -1;
            }
        }
        next += std::chrono::milliseconds(periodMs);
        std::this_thread::sleep_until(next);
    }
}
