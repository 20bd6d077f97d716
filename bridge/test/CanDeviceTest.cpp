// CanDevice and CanDeviceManager on real SocketCAN (vcan interfaces); run
// through the CAN test bed, as root, where `ip` may add and remove interfaces.
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CanDevice.hpp"
#include "CanDeviceManager.hpp"
#include "CanEventObserver.hpp"
#include "RawCanSocket.hpp"
#include "gtest/gtest.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Level = boost::log::trivial::severity_level;

// ---- log capture -----------------------------------------------------------

struct LogLine {
    Level level;
    std::string text;
    Clock::time_point at;
};

class CaptureBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
  public:
    void consume(const boost::log::record_view& rec) {
        const auto level = boost::log::extract<Level>("Severity", rec);
        const auto text = rec[boost::log::expressions::smessage];
        lines.push_back({level ? *level : Level::fatal, text ? *text : "", Clock::now()});
    }
    std::vector<LogLine> lines;
};

// Every record of every level, captured for the lifetime of the object.
class LogCapture {
  public:
    LogCapture() : backend(boost::make_shared<CaptureBackend>()) {
        sink = boost::make_shared<Sink>(backend);
        boost::log::core::get()->reset_filter();
        boost::log::core::get()->add_sink(sink);
    }
    ~LogCapture() { boost::log::core::get()->remove_sink(sink); }

    const std::vector<LogLine>& lines() const { return backend->lines; }
    std::optional<LogLine> find(Level level, const std::string& text) const {
        for (const auto& line : lines())
            if (line.level == level && line.text == text) return line;
        return std::nullopt;
    }
    std::vector<Clock::time_point> times(Level level, const std::string& text) const {
        std::vector<Clock::time_point> at;
        for (const auto& line : lines())
            if (line.level == level && line.text == text) at.push_back(line.at);
        return at;
    }
    bool has(Level level, const std::string& text) const { return find(level, text).has_value(); }
    std::size_t countPrefix(Level level, const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& line : lines())
            n += line.level == level && line.text.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

  private:
    using Sink = boost::log::sinks::synchronous_sink<CaptureBackend>;
    boost::shared_ptr<CaptureBackend> backend;
    boost::shared_ptr<Sink> sink;
};

// ---- events ----------------------------------------------------------------

struct Seen {
    CanEventType type;
    std::string ifName;
    int32_t id;
    bool sent;
    int32_t err;
    std::shared_ptr<CanFrame> frame;
    Clock::time_point at;
};

struct Recorder {
    std::vector<Seen> events;
    std::function<void(const CanEvent&)> hook;  // runs inside the device's callback

    void record(const CanEvent& ce) {
        Seen seen{ce.eventType(), ce.ifName, 0, false, 0, nullptr, Clock::now()};
        if (const auto* tx = std::get_if<TransmitConfirmed>(&ce.what)) {
            seen.id = tx->id;
            seen.sent = true;
            seen.err = tx->err;
            seen.frame = std::make_shared<CanFrame>(tx->frame);
        } else if (const auto* rx = std::get_if<FrameReceived>(&ce.what)) {
            seen.frame = std::make_shared<CanFrame>(rx->frame);
        }
        events.push_back(std::move(seen));
        if (hook) hook(ce);
    }
    CanDevice::EventCallback callback() {
        return [this](const CanEvent& ce) { record(ce); };
    }
    std::size_t count(CanEventType type) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.type == type ? 1 : 0;
        return n;
    }
    std::size_t count(CanEventType type, const std::string& ifName) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.type == type && e.ifName == ifName ? 1 : 0;
        return n;
    }
    std::vector<Seen> of(CanEventType type) const {
        std::vector<Seen> out;
        for (const auto& e : events)
            if (e.type == type) out.push_back(e);
        return out;
    }
};

// ---- helpers ---------------------------------------------------------------

// The emulated machine is slow; these bound waits for events, never durations.
constexpr auto kEventTimeout = 30s;

bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              Clock::duration timeout = kEventTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        if (io.stopped()) io.restart();
        if (io.run_one_for(50ms) == 0) std::this_thread::sleep_for(5ms);
    }
    return true;
}

void runFor(boost::asio::io_context& io, Clock::duration span) {
    const auto until = Clock::now() + span;
    runUntil(
        io, [&] { return Clock::now() >= until; }, span + 1s);
}

int ip(const std::string& args) {
    return std::system(("ip " + args + " 2>/dev/null").c_str());
}

bool haveSocketCan() {
    const int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A vcan interface of the test's own, removed again at the end. Up and down
// by ioctl: starting a program costs about a second in the emulated machine.
class ScopedVcan {
  public:
    explicit ScopedVcan(std::string ifName, bool up = true) : name(std::move(ifName)) {
        if (ip("link add dev " + name + " type vcan") != 0) {
            // Left over from an earlier run that was cut short.
            ip("link del dev " + name);
            EXPECT_EQ(ip("link add dev " + name + " type vcan"), 0);
        }
        if (up) setUp(true);
    }
    ~ScopedVcan() { ip("link del dev " + name); }
    void setUp(bool up) {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0) << name;
        if (up)
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        else
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
        EXPECT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0) << name << (up ? " up" : " down");
        ::close(fd);
    }
    const std::string name;
};

// A raw CAN socket of the test, with CAN FD frames enabled.
using RawCan = support::RawCanSocket;

can_frame classicStruct(canid_t id, std::vector<uint8_t> payload) {
    can_frame f{};
    f.can_id = id;
    f.can_dlc = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), f.data);
    return f;
}

canfd_frame fdStruct(canid_t id, std::vector<uint8_t> payload, uint8_t flags) {
    canfd_frame f{};
    f.can_id = id;
    f.len = static_cast<uint8_t>(payload.size());
    f.flags = flags;
    std::copy(payload.begin(), payload.end(), f.data);
    return f;
}

std::vector<uint8_t> pattern(std::size_t n, uint8_t start) {
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(start + i);
    return bytes;
}

std::vector<uint8_t> payloadOf(const CanFrame& f) {
    return {f.payload().begin(), f.payload().end()};
}

CanFrame makeFrame(uint32_t id, bool eff, bool fd, std::vector<uint8_t> payload, bool brs = false) {
    CanFrame f;
    f.canID = id;
    f.isEFFFrame = eff;
    f.isCanFd = fd;
    f.isCanFdBRS = brs;
    f.copyData(payload.data(), static_cast<uint8_t>(payload.size()));
    return f;
}

class CanDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!haveSocketCan()) GTEST_SKIP() << "no SocketCAN here: run through testbed/canvm/run";
    }
    // A device on ifName, connected and reading, as the manager starts it.
    std::unique_ptr<CanDevice> startDevice(const std::string& ifName, bool expectConnected = true) {
        auto device = std::make_unique<CanDevice>(ifName, io, recorder.callback());
        EXPECT_EQ(device->connect(), expectConnected);
        device->run();
        return device;
    }

    LogCapture log;
    boost::asio::io_context io;
    Recorder recorder;
};

// ---- reception -------------------------------------------------------------

TEST_F(CanDeviceTest, ReceivesClassicAndFdFramesWithFlagsAndPayload) {
    auto device = startDevice("vcan0");
    ASSERT_EQ(recorder.count(IF_CONNECTED), 1U);
    EXPECT_TRUE(log.has(Level::info, "Connected successfully to can interface: vcan0"));

    RawCan peer("vcan0");
    const can_frame sff = classicStruct(0x123, {0xDE, 0xAD});
    const can_frame eff = classicStruct(0x1ABCDEF | CAN_EFF_FLAG, pattern(8, 1));
    const can_frame rtr = classicStruct(0x7FF | CAN_RTR_FLAG, {});
    const canfd_frame fd64 = fdStruct(0x100, pattern(64, 0x40), CANFD_BRS | CANFD_ESI);
    const canfd_frame fdEff = fdStruct(0x12345 | CAN_EFF_FLAG, pattern(12, 0x90), 0);
    EXPECT_TRUE(peer.write(&sff, CAN_MTU));
    EXPECT_TRUE(peer.write(&eff, CAN_MTU));
    EXPECT_TRUE(peer.write(&rtr, CAN_MTU));
    EXPECT_TRUE(peer.write(&fd64, CANFD_MTU));
    EXPECT_TRUE(peer.write(&fdEff, CANFD_MTU));

    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(FRAME_RX) == 5; }));
    const auto rx = recorder.of(FRAME_RX);
    struct Expected {
        uint32_t id;
        bool eff, rtr, fd, brs, esi;
        std::vector<uint8_t> payload;
    };
    const std::vector<Expected> expected = {
        {0x123, false, false, false, false, false, {0xDE, 0xAD}},
        {0x1ABCDEF, true, false, false, false, false, pattern(8, 1)},
        {0x7FF, false, true, false, false, false, {}},
        {0x100, false, false, true, true, true, pattern(64, 0x40)},
        {0x12345, true, false, true, false, false, pattern(12, 0x90)},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(rx[i].frame);
        const CanFrame& f = *rx[i].frame;
        EXPECT_EQ(rx[i].ifName, "vcan0");
        EXPECT_EQ(f.canID, expected[i].id);
        EXPECT_EQ(f.isEFFFrame, expected[i].eff);
        EXPECT_EQ(f.isRTRFrame, expected[i].rtr);
        EXPECT_FALSE(f.isERRFrame);
        EXPECT_EQ(f.isCanFd, expected[i].fd);
        EXPECT_EQ(f.isCanFdBRS, expected[i].brs);
        EXPECT_EQ(f.isCanFdESI, expected[i].esi);
        EXPECT_EQ(payloadOf(f), expected[i].payload);
    }
    EXPECT_TRUE(log.has(Level::trace, "[ RX @ vcan0 ]: " + rx[0].frame->toString()));
    EXPECT_EQ(recorder.count(IF_DISCONNECTED), 0U);
}

// More frames than one wake-up takes, then silence: none is left behind.
TEST_F(CanDeviceTest, DeliversABurstCompletelyAndInOrder) {
    auto device = startDevice("vcan0");
    RawCan peer("vcan0");
    constexpr canid_t kFrames = 50;
    for (canid_t id = 1; id <= kFrames; ++id) {
        const canfd_frame f = fdStruct(id, pattern(id % 65, static_cast<uint8_t>(id)), 0);
        EXPECT_TRUE(peer.write(&f, CANFD_MTU));
    }
    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(FRAME_RX) == kFrames; }))
        << recorder.count(FRAME_RX);
    const auto rx = recorder.of(FRAME_RX);
    for (canid_t id = 1; id <= kFrames; ++id) {
        EXPECT_EQ(rx[id - 1].frame->canID, id);
        EXPECT_EQ(payloadOf(*rx[id - 1].frame), pattern(id % 65, static_cast<uint8_t>(id)));
    }
}

// Structures the kernel never delivers reach the receive path through a
// datagram socket pair: each is dropped with its record and reading goes on.
TEST_F(CanDeviceTest, DropsStructuresWithImpossibleLengthsAndKeepsReading) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    CanDevice device("vcan0", io, recorder.callback());
    device.adoptDescriptor(pair[0]);
    device.run();

    can_frame badClassic = classicStruct(0x10, pattern(8, 0));
    badClassic.can_dlc = 9;
    canfd_frame badFd = fdStruct(0x11, pattern(64, 0), 0);
    badFd.len = 65;
    const can_frame good1 = classicStruct(0x21, {1});
    const canfd_frame good2 = fdStruct(0x22, pattern(64, 2), 0);
    const can_frame good3 = classicStruct(0x23, {3, 3});
    const uint8_t odd[20] = {};
    auto put = [&](const void* p, std::size_t n) {
        ASSERT_EQ(::write(pair[1], p, n), static_cast<ssize_t>(n));
    };
    put(&badClassic, CAN_MTU);
    put(&good1, CAN_MTU);
    put(&badFd, CANFD_MTU);
    put(&good2, CANFD_MTU);
    put(odd, sizeof odd);
    put(&good3, CAN_MTU);

    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(FRAME_RX) == 3; }));
    const auto rx = recorder.of(FRAME_RX);
    EXPECT_EQ(rx[0].frame->canID, 0x21U);
    EXPECT_EQ(rx[1].frame->canID, 0x22U);
    EXPECT_EQ(rx[1].frame->length, 64);
    EXPECT_EQ(rx[2].frame->canID, 0x23U);
    EXPECT_TRUE(log.has(Level::error, "Received frame with invalid length=9"));
    EXPECT_TRUE(log.has(Level::error, "Received frame with invalid length=65"));
    EXPECT_TRUE(log.has(Level::error, "Received unknown data with length=20"));
    EXPECT_EQ(recorder.count(IF_DISCONNECTED), 0U);

    // The end of that stream is a read failure like any other.
    ::close(pair[1]);
    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(IF_DISCONNECTED) == 1; }));
}

// ---- frames the kernel dropped ---------------------------------------------

// A raw CAN socket whose buffer takes a whole test's traffic: the reference
// count of what was on the bus.
class Witness : public RawCan {
  public:
    explicit Witness(const std::string& ifName) : RawCan(ifName) {
        const int bytes = 64 << 20;
        EXPECT_EQ(::setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes), 0);
        const int on = 1;
        EXPECT_EQ(::setsockopt(fd(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on), 0);
    }
    // Reads everything queued; false when this socket itself dropped frames.
    bool drain() {
        can_frame frame{};
        std::array<unsigned char, CMSG_SPACE(sizeof(uint32_t))> control{};
        for (;;) {
            iovec iov{&frame, sizeof frame};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            if (::recvmsg(fd(), &msg, MSG_DONTWAIT) < 0) return true;
            ++frames;
            if (CMSG_FIRSTHDR(&msg) != nullptr) return false;  // a drop count arrived
        }
    }
    std::size_t frames = 0;
};

// Writes n classic frames, waiting while the interface's queue is full.
void flood(RawCan& sender, std::size_t n, canid_t id) {
    const can_frame frame = classicStruct(id, pattern(8, 0));
    for (std::size_t sent = 0; sent < n;) {
        if (::write(sender.fd(), &frame, CAN_MTU) == static_cast<ssize_t>(CAN_MTU))
            ++sent;
        else
            std::this_thread::sleep_for(100us);
    }
}

struct DropReport {
    uint64_t frames;
    Clock::time_point at;
};

std::vector<DropReport> dropReports(const LogCapture& log, const std::string& ifName) {
    const std::string prefix = "[ overflow @ " + ifName + " ]: ";
    const std::string suffix = " frames dropped since the last report";
    std::vector<DropReport> reports;
    for (const auto& line : log.lines()) {
        if (line.text.rfind(prefix, 0) != 0) continue;
        EXPECT_EQ(line.level, Level::warning);
        EXPECT_TRUE(line.text.ends_with(suffix)) << line.text;
        reports.push_back({std::stoull(line.text.substr(prefix.size())), line.at});
    }
    return reports;
}

// Overflows the device's socket while its loop is not reading, then lets it
// read and sends one marker frame, which carries the socket's drop count.
void overflowAndRead(boost::asio::io_context& io, Recorder& recorder, RawCan& sender,
                     std::size_t frames) {
    const std::size_t before = recorder.count(FRAME_RX);
    flood(sender, frames, 0x100);
    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(FRAME_RX) > before; }));
    const can_frame marker = classicStruct(0x7EE, {});
    EXPECT_TRUE(sender.write(&marker, CAN_MTU));
    ASSERT_TRUE(runUntil(io, [&] {
        const auto rx = recorder.of(FRAME_RX);
        return !rx.empty() && rx.back().frame->canID == 0x7EE;
    }));
}

// The device's own socket, with the buffer it sets itself: a flood larger
// than that buffer is reported with exactly the frames the device missed.
TEST_F(CanDeviceTest, ReportsTheFramesItsSocketDropped) {
    Witness witness("vcan0");
    RawCan sender("vcan0");
    auto device = startDevice("vcan0");
    overflowAndRead(io, recorder, sender, 8000);
    ASSERT_TRUE(witness.drain()) << "the reference reader itself lost frames";

    const std::size_t missed = witness.frames - recorder.count(FRAME_RX);
    ASSERT_GT(missed, 0U) << "the flood did not overrun the socket";
    // A buffer of that size holds thousands of frames, not the default's 278.
    EXPECT_GT(recorder.count(FRAME_RX), 2000U);
    const auto reports = dropReports(log, "vcan0");
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0].frames, missed);
}

// Overflows in quick succession: one record at once, the rest summed into the
// next record a second later, never two records within a second.
TEST_F(CanDeviceTest, ReportsDropsAtMostOncePerSecond) {
    Witness witness("vcan0");
    RawCan sender("vcan0");
    // A socket of the test's own with a small buffer, so that each overflow
    // takes few frames and the three fit into one second.
    RawCan small("vcan0");
    const int bytes = 16 * 1024;
    ASSERT_EQ(::setsockopt(small.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes), 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(small.fd(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on), 0);
    CanDevice device("vcan0", io, recorder.callback());
    device.adoptDescriptor(::dup(small.fd()));
    device.run();

    for (int round = 0; round < 3; ++round) overflowAndRead(io, recorder, sender, 300);
    ASSERT_TRUE(witness.drain());
    const std::size_t missed = witness.frames - recorder.count(FRAME_RX);
    ASSERT_GT(missed, 0U);

    auto reports = dropReports(log, "vcan0");
    ASSERT_GE(reports.size(), 1U);
    ASSERT_TRUE(runUntil(io, [&] {
        uint64_t total = 0;
        for (const auto& r : dropReports(log, "vcan0")) total += r.frames;
        return total == missed;
    }));
    reports = dropReports(log, "vcan0");
    EXPECT_LE(reports.size(), 3U);
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i].at - reports[i - 1].at, 1s) << "records " << i - 1 << " and " << i;
}

// ---- connection state and reconnection -------------------------------------

TEST_F(CanDeviceTest, DownAndUpReportsDisconnectAndReconnectsOnASteadySchedule) {
    ScopedVcan vcan("vtdown0");
    auto device = startDevice(vcan.name);
    // Long enough connected that a schedule counted from construction would
    // have fallen behind the present and run its attempts back to back.
    runFor(io, 3500ms);

    vcan.setUp(false);
    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(IF_DISCONNECTED) == 1; }));
    const auto downAt = recorder.of(IF_DISCONNECTED)[0].at;
    EXPECT_TRUE(log.has(Level::error, "[ error @ vtdown0]: system:100"));
    EXPECT_TRUE(log.has(Level::trace, "Attempting to reconnect."));

    ASSERT_TRUE(
        runUntil(io, [&] { return log.times(Level::trace, "Reconnection failed.").size() >= 3; }));
    EXPECT_TRUE(log.has(Level::info, "Interface not up: vtdown0"));
    EXPECT_FALSE(device->isConnected());
    const auto attempts = log.times(Level::trace, "Reconnection failed.");
    EXPECT_GE(attempts[0] - downAt, 900ms);
    for (std::size_t i = 1; i < attempts.size(); ++i)
        EXPECT_GE(attempts[i] - attempts[i - 1], 900ms) << "attempt " << i;

    vcan.setUp(true);
    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(IF_CONNECTED) == 3; }));
    EXPECT_TRUE(log.has(Level::info, "Reconnection successfull."));
    EXPECT_TRUE(device->isConnected());
    const auto& last = recorder.events.back();
    EXPECT_EQ(last.type, IF_CONNECTED);
    EXPECT_EQ(recorder.events[recorder.events.size() - 2].type, IF_CONNECTED);

    // Reading again on the new socket.
    RawCan peer(vcan.name);
    const can_frame f = classicStruct(0x55, {5});
    EXPECT_TRUE(peer.write(&f, CAN_MTU));
    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(FRAME_RX) == 1; }));
    EXPECT_EQ(recorder.of(FRAME_RX)[0].frame->canID, 0x55U);
}

// A device whose interface is missing or down when it starts gets into the
// reconnection loop through its first read, and connects once the interface
// is there and up: twice IF_CONNECTED, from the attempt and the reconnection.
struct StartCase {
    const char* name;
    bool exists;  // created down before the device starts
    std::string firstRecord;
    Level firstLevel;
    std::string readError;
};

class CanDeviceStartTest : public CanDeviceTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(CanDeviceStartTest, ConnectsOnceTheInterfaceIsUp) {
    const StartCase& c = GetParam();
    std::optional<ScopedVcan> vcan;
    if (c.exists) vcan.emplace(c.name, false);
    const auto created = Clock::now();
    auto device = startDevice(c.name, false);

    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(IF_DISCONNECTED) == 1; }));
    EXPECT_EQ(recorder.events.size(), 1U);
    EXPECT_TRUE(log.has(c.firstLevel, c.firstRecord)) << c.firstRecord;
    EXPECT_TRUE(log.has(Level::error, c.readError)) << c.readError;

    ASSERT_TRUE(
        runUntil(io, [&] { return log.times(Level::trace, "Reconnection failed.").size() >= 2; }));
    const auto attempts = log.times(Level::trace, "Reconnection failed.");
    EXPECT_GE(attempts[0] - created, 1900ms);
    EXPECT_GE(attempts[1] - created, 2900ms);
    EXPECT_EQ(recorder.count(IF_CONNECTED), 0U);

    if (!vcan)
        vcan.emplace(c.name, true);
    else
        vcan->setUp(true);
    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(IF_CONNECTED) == 2; }));
    EXPECT_TRUE(
        log.has(Level::info, std::string("Connected successfully to can interface: ") + c.name));
    EXPECT_TRUE(log.has(Level::info, "Reconnection successfull."));
    EXPECT_EQ(recorder.events.size(), 3U);

    RawCan peer(c.name);
    const canfd_frame f = fdStruct(0x66, pattern(16, 0), 0);
    EXPECT_TRUE(peer.write(&f, CANFD_MTU));
    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(FRAME_RX) == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, CanDeviceStartTest,
    ::testing::Values(
        StartCase{"vtmiss0", false,
                  "Failed to get interface index for interface name: vtmiss0. Does it exist? ; "
                  "ifindex=0",
                  Level::error, "[ error @ vtmiss0]: system:9"},
        StartCase{"vtlate0", true, "Interface not up: vtlate0", Level::info,
                  "[ error @ vtlate0]: system:100"}),
    [](const auto& param) { return std::string(param.param.name); });

// Only inside the test bed's VM may a test set the system clock.
bool insideTestBedVm() {
    std::ifstream cmdline("/proc/cmdline");
    std::string text;
    std::getline(cmdline, text);
    return text.find("canvm.ctl=") != std::string::npos;
}

// Moves the system clock and puts it back when it goes out of scope.
class ClockJump {
  public:
    explicit ClockJump(std::chrono::seconds by) : offset(by) { shift(offset); }
    ~ClockJump() { shift(-offset); }

  private:
    static void shift(std::chrono::seconds by) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        now.tv_sec += by.count();
        EXPECT_EQ(::clock_settime(CLOCK_REALTIME, &now), 0);
    }
    std::chrono::seconds offset;
};

TEST_F(CanDeviceTest, ReconnectionIgnoresJumpsOfTheSystemClock) {
    if (!insideTestBedVm()) GTEST_SKIP() << "sets the system clock: only in the test bed's VM";
    auto device = startDevice("vtjump0", false);
    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(IF_DISCONNECTED) == 1; }));
    {
        // A schedule on the system clock would now wait an hour.
        ClockJump back(-std::chrono::hours(1));
        ScopedVcan vcan("vtjump0");
        ASSERT_TRUE(runUntil(io, [&] { return recorder.count(IF_CONNECTED) == 2; }));
    }
    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(IF_DISCONNECTED) == 2; }));
    {
        // ... and this one would run an hour of attempts back to back.
        ClockJump ahead(std::chrono::hours(1));
        const auto before = log.times(Level::trace, "Reconnection failed.").size();
        ASSERT_TRUE(runUntil(io, [&] {
            return log.times(Level::trace, "Reconnection failed.").size() >= before + 3;
        }));
        const auto attempts = log.times(Level::trace, "Reconnection failed.");
        for (std::size_t i = before + 1; i < attempts.size(); ++i)
            EXPECT_GE(attempts[i] - attempts[i - 1], 900ms) << "attempt " << i;
    }
}

TEST_F(CanDeviceTest, RefusesNamesThatDoNotFitTheInterfaceRequest) {
    CanDevice tooLong("abcdefghijklmnop", io, recorder.callback());  // 16 characters
    EXPECT_FALSE(tooLong.connect());
    EXPECT_TRUE(
        log.has(Level::error, "Interface name too long (at most 15 characters): abcdefghijklmnop"));

    // 15 characters fit and are looked up whole.
    CanDevice longest("abcdefghijklmno", io, recorder.callback());
    EXPECT_FALSE(longest.connect());
    EXPECT_TRUE(log.has(Level::error,
                        "Failed to get interface index for interface name: abcdefghijklmno. Does "
                        "it exist? ; ifindex=0"));
}

// ---- transmission ----------------------------------------------------------

TEST_F(CanDeviceTest, TransmitsClassicAndFdFramesAndConfirmsThem) {
    auto device = startDevice("vcan0");
    RawCan peer("vcan0");

    const CanFrame classic = makeFrame(0x321, false, false, {0xCA, 0xFE});
    const CanFrame fd = makeFrame(0x1234567, true, true, pattern(64, 0x10), true);
    device->sendFrame(classic, 65537);
    device->sendFrame(fd, 65538);
    EXPECT_TRUE(
        log.has(Level::debug, "SENDFRAME Attempting to write frame: " + classic.toString()));
    EXPECT_TRUE(log.has(Level::debug, "SENDFRAME DONE " + fd.toString()));

    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(FRAME_TX) == 2; }));
    const auto tx = recorder.of(FRAME_TX);
    const std::vector<std::pair<int, const CanFrame*>> expected = {{65537, &classic}, {65538, &fd}};
    for (std::size_t i = 0; i < tx.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tx[i].id, expected[i].first);
        EXPECT_TRUE(tx[i].sent);
        EXPECT_EQ(tx[i].err, 0);
        EXPECT_EQ(tx[i].ifName, "vcan0");
        ASSERT_TRUE(tx[i].frame);
        EXPECT_EQ(tx[i].frame->toString(), expected[i].second->toString());
        EXPECT_EQ(tx[i].frame->canID, expected[i].second->canID);
    }
    EXPECT_EQ(log.times(Level::trace, "Wrote frame with length: 16").size(), 1U);
    EXPECT_EQ(log.times(Level::trace, "Wrote frame with length: 72").size(), 1U);
    EXPECT_TRUE(log.has(Level::trace, "CB for CBID: 65537"));

    auto first = peer.receive();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), static_cast<std::size_t>(CAN_MTU));
    can_frame seenClassic;
    std::memcpy(&seenClassic, first->data(), CAN_MTU);
    EXPECT_EQ(seenClassic.can_id, 0x321U);
    EXPECT_EQ(seenClassic.can_dlc, 2);
    EXPECT_EQ(seenClassic.data[0], 0xCA);
    EXPECT_EQ(seenClassic.data[1], 0xFE);

    auto second = peer.receive();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), static_cast<std::size_t>(CANFD_MTU));
    canfd_frame seenFd;
    std::memcpy(&seenFd, second->data(), CANFD_MTU);
    EXPECT_EQ(seenFd.can_id, 0x1234567U | CAN_EFF_FLAG);
    EXPECT_EQ(seenFd.len, 64);
    EXPECT_EQ(seenFd.flags & CANFD_BRS, CANFD_BRS);
    EXPECT_EQ(std::vector<uint8_t>(seenFd.data, seenFd.data + 64), pattern(64, 0x10));

    // The device does not read back its own transmissions.
    runFor(io, 300ms);
    EXPECT_EQ(recorder.count(FRAME_RX), 0U);
}

TEST_F(CanDeviceTest, TransmissionsSharingAnIdAreEachConfirmedWithTheirOwnFrame) {
    auto device = startDevice("vcan0");
    RawCan peer("vcan0");
    const CanFrame a = makeFrame(0x1, false, false, {0xA});
    const CanFrame b = makeFrame(0x2, false, true, pattern(20, 0xB0));
    const CanFrame c = makeFrame(0x3, false, false, {0xC});
    device->sendFrame(a, 7);
    device->sendFrame(b, 7);
    device->sendFrame(c, 8);

    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(FRAME_TX) == 3; }));
    const auto tx = recorder.of(FRAME_TX);
    EXPECT_EQ(tx[0].id, 7);
    EXPECT_EQ(tx[0].frame->canID, 0x1U);
    EXPECT_EQ(tx[1].id, 7);
    EXPECT_EQ(tx[1].frame->canID, 0x2U);
    EXPECT_TRUE(tx[1].frame->isCanFd);
    EXPECT_EQ(payloadOf(*tx[1].frame), pattern(20, 0xB0));
    EXPECT_EQ(tx[2].id, 8);
    EXPECT_EQ(tx[2].frame->canID, 0x3U);
    for (const auto& t : tx) EXPECT_EQ(t.err, 0);

    runFor(io, 300ms);
    EXPECT_EQ(recorder.count(FRAME_TX), 3U);
    for (canid_t id : {0x1U, 0x2U, 0x3U}) {
        auto seen = peer.receive();
        ASSERT_TRUE(seen);
        canid_t got;
        std::memcpy(&got, seen->data(), sizeof got);
        EXPECT_EQ(got, id);
    }
}

TEST_F(CanDeviceTest, InvalidFrameThrowsBeforeAnythingIsWritten) {
    auto device = startDevice("vcan0");
    RawCan peer("vcan0");
    const CanFrame bad = makeFrame(0x800, false, false, {1});
    EXPECT_THROW(device->sendFrame(bad, 9), std::logic_error);
    runFor(io, 300ms);
    EXPECT_EQ(recorder.count(FRAME_TX), 0U);
    EXPECT_FALSE(peer.receive(100ms));
}

// A failed write is confirmed with the kernel's error number: 100 while the
// socket is bound to a down interface, 9 while the device holds no socket.
TEST_F(CanDeviceTest, FailedWritesAreConfirmedWithTheErrorNumber) {
    auto vcan = std::make_unique<ScopedVcan>("vttx0");
    auto device = startDevice(vcan->name);
    const CanFrame frame = makeFrame(0x42, false, false, {4, 2});
    // Sent from inside the disconnect event, before any reconnection attempt.
    recorder.hook = [&](const CanEvent& ce) {
        if (ce.eventType() == IF_DISCONNECTED && recorder.count(IF_DISCONNECTED) == 1)
            device->sendFrame(frame, 100001);
    };
    vcan->setUp(false);
    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(FRAME_TX) == 1; }));
    auto tx = recorder.of(FRAME_TX);
    EXPECT_EQ(tx[0].err, 100);
    EXPECT_TRUE(tx[0].sent);
    EXPECT_EQ(tx[0].id, 100001);
    EXPECT_EQ(tx[0].frame->canID, 0x42U);
    EXPECT_TRUE(log.has(Level::error, "Encountered Error: system:100"));

    // Without the interface, attempts fail before the hand-over.
    recorder.hook = nullptr;
    vcan.reset();
    const std::string lookupFailed =
        "Failed to get interface index for interface name: vttx0. Does it exist? ; ifindex=";
    ASSERT_TRUE(runUntil(io, [&] { return log.countPrefix(Level::error, lookupFailed) > 0; }));
    device->sendFrame(frame, 100002);
    ASSERT_TRUE(runUntil(io, [&] { return recorder.count(FRAME_TX) == 2; }));
    tx = recorder.of(FRAME_TX);
    EXPECT_EQ(tx[1].err, 9);
    EXPECT_EQ(tx[1].id, 100002);
}

// ---- the manager -----------------------------------------------------------

// Stands where the server stands above the manager: hears what it passes up.
class RecordingObserver final : public CanEventObserver {
  public:
    explicit RecordingObserver(Recorder& r) : recorder(r) {}
    void onCanEvent(const CanEvent& event) override { recorder.record(event); }

  private:
    Recorder& recorder;
};

// The manager with an observer in the server's place, as the program wires them.
class CanDeviceManagerTest : public CanDeviceTest {
  protected:
    void SetUp() override {
        CanDeviceTest::SetUp();
        manager.setObserver(observer);
    }
    std::size_t passedUp(CanEventType type, const std::string& ifName) const {
        return passed.count(type, ifName);
    }

    Recorder passed;
    RecordingObserver observer{passed};
    CanDeviceManager manager{io};
};

TEST_F(CanDeviceManagerTest, ManagesOneDevicePerNameListedInByteOrder) {
    EXPECT_TRUE(manager.listen_on("vcan1"));
    EXPECT_TRUE(manager.listen_on("vcan0"));
    EXPECT_FALSE(manager.listen_on("vtmgrmiss0"));
    EXPECT_FALSE(manager.listen_on("VCAN0"));  // another name: no such interface
    EXPECT_TRUE(manager.listen_on("vcan0"));
    EXPECT_TRUE(log.has(Level::debug, "Already listening on if: vcan0"));
    EXPECT_FALSE(manager.listen_on("abcdefghijklmnop"));
    EXPECT_TRUE(
        log.has(Level::error, "Interface name too long (at most 15 characters): abcdefghijklmnop"));

    EXPECT_EQ(manager.getIfList(),
              (std::vector<std::string>{"VCAN0", "vcan0", "vcan1", "vtmgrmiss0"}));
    // The repeat neither made nor reconnected a device.
    EXPECT_EQ(passedUp(IF_CONNECTED, "vcan0"), 1U);
    EXPECT_EQ(passedUp(IF_CONNECTED, "vcan1"), 1U);
    EXPECT_EQ(log.times(Level::info, "Connected successfully to can interface: vcan0").size(), 1U);

    // Failed first attempts were started anyway: their devices are reconnecting.
    ASSERT_TRUE(runUntil(io, [&] {
        return passedUp(IF_DISCONNECTED, "vtmgrmiss0") == 1 &&
               passedUp(IF_DISCONNECTED, "VCAN0") == 1;
    }));
}

TEST_F(CanDeviceManagerTest, StartsADeviceWhoseInterfaceAppearsLater) {
    EXPECT_FALSE(manager.listen_on("vtmgr0"));
    EXPECT_EQ(manager.getIfList(), std::vector<std::string>{"vtmgr0"});
    ASSERT_TRUE(runUntil(io, [&] { return passedUp(IF_DISCONNECTED, "vtmgr0") == 1; }));

    ScopedVcan vcan("vtmgr0");
    ASSERT_TRUE(runUntil(io, [&] { return passedUp(IF_CONNECTED, "vtmgr0") == 2; }));
}

TEST_F(CanDeviceManagerTest, RoutesTransmitRequestsToTheNamedDevice) {
    ASSERT_TRUE(manager.listen_on("vcan0"));
    RawCan peer("vcan0");
    const CanFrame frame = makeFrame(0x7E0, false, false, {0x02, 0x10, 0x03});

    EXPECT_TRUE(manager.transmit("vcan0", frame, 0x10001));
    EXPECT_TRUE(log.has(Level::debug,
                        "CDM: Handling CanEvent: [ {ID: 65537 ERR: 0sent: 0 } "
                        "FRAME_TX @ vcan0 ]: " +
                            frame.toString()));
    EXPECT_TRUE(log.has(Level::trace, "CDM: CALLING SENDFRAME"));

    ASSERT_TRUE(runUntil(io, [&] { return passedUp(FRAME_TX, "vcan0") == 1; }));
    const Seen confirmation = passed.of(FRAME_TX)[0];
    EXPECT_EQ(confirmation.id, 0x10001);
    EXPECT_TRUE(confirmation.sent);
    EXPECT_EQ(confirmation.err, 0);
    ASSERT_TRUE(confirmation.frame);
    EXPECT_EQ(confirmation.frame->toString(), frame.toString());
    auto seen = peer.receive();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size(), static_cast<std::size_t>(CAN_MTU));

    // Names are matched exactly; nothing is written for an unknown one.
    for (const char* unknown : {"can9", "VCAN0", "vcan1"}) {
        EXPECT_FALSE(manager.transmit(unknown, frame, 0x10002)) << unknown;
        EXPECT_TRUE(log.has(Level::error, std::string("CDM: Unknown interface: ") + unknown));
    }
    runFor(io, 300ms);
    EXPECT_FALSE(peer.receive(100ms));
    EXPECT_EQ(passed.count(FRAME_TX), 1U);
}

}  // namespace
