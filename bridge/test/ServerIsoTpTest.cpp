// velkor-server's ISO-TP channels on vcan (run in the CAN test bed), against
// the kernel's own ISO-TP on the bus side and raw sockets that watch the
// frames: messages both ways, the options as frames show them, the kernel's
// errors as the client gets them, channels beside raw traffic, and what the
// session refuses.

#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/isotp.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "RawCanSocket.hpp"
#include "ServerHarness.hpp"

using namespace harness;
using Request = VelkorMessage_Request;
using Response = VelkorMessage_Response;
using IsoTpWire = VelkorMessage_IsoTpChannel;

namespace {

std::string pattern(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
    return bytes;
}

// The ECU's side: a kernel ISO-TP socket of the test on the bus.
class KernelIsoTp {
  public:
    struct Setup {
        canid_t txId;
        canid_t rxId;
        can_isotp_options options{};
        can_isotp_fc_options flowControl{};
        uint8_t fdFrameLength = 0;
    };
    static Setup plain(canid_t txId, canid_t rxId) {
        Setup setup{txId, rxId};
        setup.options.frame_txtime = CAN_ISOTP_DEFAULT_FRAME_TXTIME;
        setup.options.txpad_content = CAN_ISOTP_DEFAULT_PAD_CONTENT;
        setup.options.rxpad_content = CAN_ISOTP_DEFAULT_PAD_CONTENT;
        return setup;
    }

    KernelIsoTp(const std::string& ifName, const Setup& setup) {
        fd = ::socket(PF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_ISOTP);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "isotp socket");
        check(setsockopt(fd, SOL_CAN_ISOTP, CAN_ISOTP_OPTS, &setup.options, sizeof setup.options));
        check(setsockopt(fd, SOL_CAN_ISOTP, CAN_ISOTP_RECV_FC, &setup.flowControl,
                         sizeof setup.flowControl));
        if (setup.fdFrameLength) {
            can_isotp_ll_options link{CANFD_MTU, setup.fdFrameLength, CANFD_BRS};
            check(setsockopt(fd, SOL_CAN_ISOTP, CAN_ISOTP_LL_OPTS, &link, sizeof link));
        }
        sockaddr_can address{};
        address.can_family = AF_CAN;
        address.can_ifindex = static_cast<int>(if_nametoindex(ifName.c_str()));
        address.can_addr.tp.tx_id = setup.txId;
        address.can_addr.tp.rx_id = setup.rxId;
        check(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    }
    ~KernelIsoTp() { ::close(fd); }
    KernelIsoTp(const KernelIsoTp&) = delete;
    KernelIsoTp& operator=(const KernelIsoTp&) = delete;

    // Blocks until the kernel has sent the whole message (or gave it up).
    bool send(const std::string& message) {
        return ::write(fd, message.data(), message.size()) == ssize_t(message.size());
    }
    std::optional<std::string> receive(std::chrono::milliseconds timeout = kWait) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, int(timeout.count())) != 1) return std::nullopt;
        std::string message(70000, '\0');
        const ssize_t length = ::read(fd, message.data(), message.size());
        if (length < 0) return std::nullopt;
        message.resize(std::size_t(length));
        return message;
    }

  private:
    void check(int result) {
        if (result < 0) throw std::system_error(errno, std::generic_category(), "isotp setup");
    }
    int fd = -1;
};

// A frame as a raw reader saw it, with the kernel's receive time.
struct SeenFrame {
    canfd_frame frame;
    bool fd;
    std::chrono::nanoseconds time;
};

// A raw reader of the bus, taking the kernel's receive time of each frame.
class BusWatch {
  public:
    explicit BusWatch(const std::string& ifName) : raw(ifName) {
        const int on = 1;
        ::setsockopt(raw.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    std::optional<SeenFrame> next(std::chrono::milliseconds timeout = kWait) {
        pollfd ready{raw.fd(), POLLIN, 0};
        if (::poll(&ready, 1, int(timeout.count())) != 1) return std::nullopt;
        SeenFrame seen{};
        iovec vector{&seen.frame, sizeof seen.frame};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr header{};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t length = ::recvmsg(raw.fd(), &header, 0);
        if (length <= 0) return std::nullopt;
        seen.fd = length == CANFD_MTU;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            timespec time{};
            std::memcpy(&time, CMSG_DATA(c), sizeof time);
            seen.time = std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
        }
        return seen;
    }
    // The frames of identifier id until count of them are seen.
    std::vector<SeenFrame> frames(canid_t id, std::size_t count) {
        std::vector<SeenFrame> seen;
        while (seen.size() < count) {
            auto frame = next();
            if (!frame) break;
            if (frame->frame.can_id == id) seen.push_back(*frame);
        }
        return seen;
    }
    support::RawCanSocket raw;
};

IsoTpWire addressing(uint32_t txId, uint32_t rxId) {
    IsoTpWire wire;
    wire.set_txid(txId);
    wire.set_rxid(rxId);
    return wire;
}

VelkorMessage openRequest(uint32_t requestId, const std::string& ifName, uint32_t channel,
                          const IsoTpWire& settings) {
    VelkorMessage message = makeRequest(Request::ISOTP_OPEN, requestId, ifName);
    message.mutable_request()->set_channelid(channel);
    *message.mutable_request()->mutable_isotp() = settings;
    return message;
}

VelkorMessage sendRequest(uint32_t requestId, uint32_t channel, const std::string& payload) {
    VelkorMessage message = makeRequest(Request::ISOTP_SEND, requestId);
    message.mutable_request()->set_channelid(channel);
    message.mutable_request()->set_payload(payload);
    return message;
}

// The next message of one of the channel kinds or an answer (interface
// events and raw frames skipped).
VelkorMessage nextIsoTp(Client& client, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto message = client.receive(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!message) break;
        const auto type = message->response().responsetype();
        if (type == Response::CAN_RX || type == Response::CAN_IF_CONNECTED ||
            type == Response::CAN_IF_DISCONNECTED)
            continue;
        return *message;
    }
    throw std::runtime_error("no ISO-TP message in time");
}

void openChannel(Client& client, uint32_t channel, const IsoTpWire& settings,
                 const std::string& ifName = "vcan0") {
    client.sendMessage(openRequest(client.prefix() | channel, ifName, channel, settings));
    const auto answer = nextIsoTp(client);
    ASSERT_EQ(answer.response().responsetype(), Response::SUCCESS) << answer.DebugString();
}

// Sends payload on channel and waits for its acknowledgement and the end of
// the send; the end's message.
VelkorMessage sendOn(Client& client, uint32_t channel, const std::string& payload,
                     uint32_t low = 0x100) {
    const uint32_t requestId = client.prefix() | low;
    client.sendMessage(sendRequest(requestId, channel, payload));
    const auto ack = nextIsoTp(client);
    EXPECT_EQ(ack.response().responsetype(), Response::ACK) << ack.DebugString();
    const auto done = nextIsoTp(client);
    EXPECT_EQ(done.response().responseid(), requestId);
    EXPECT_EQ(done.response().channelid(), channel);
    return done;
}

uint64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

class IsoTpOnVcan : public ::testing::Test {
  protected:
    Server server{{"vcan0", "vcan1"}, 4};
};

}  // namespace

TEST_F(IsoTpOnVcan, SingleFramesAndLongestClassicMessagesGoBothWays) {
    Client client(server.port);
    KernelIsoTp ecu("vcan0", KernelIsoTp::plain(0x7E8, 0x7E0));
    IsoTpWire settings = addressing(0x7E0, 0x7E8);
    settings.set_receivetimes(true);
    openChannel(client, 1, settings);

    for (const std::size_t length : {3u, 4095u}) {
        const std::string request = pattern(length);
        const auto done = sendOn(client, 1, request);
        EXPECT_EQ(done.response().responsetype(), Response::ISOTP_TX) << done.DebugString();
        EXPECT_EQ(done.response().ifname(), "vcan0");
        EXPECT_EQ(ecu.receive(), request) << length;

        const std::string response = pattern(length).substr(1) + "x";
        const uint64_t before = nowNs();
        ASSERT_TRUE(ecu.send(response));
        const auto received = nextIsoTp(client);
        EXPECT_EQ(received.response().responsetype(), Response::ISOTP_RX);
        EXPECT_EQ(received.response().channelid(), 1u);
        EXPECT_EQ(received.response().ifname(), "vcan0");
        EXPECT_EQ(received.response().payload(), response) << length;
        EXPECT_GT(received.response().rxtimestampns(), before - 1'000'000'000u);
        EXPECT_LT(received.response().rxtimestampns(), nowNs());
    }
}

// The board's flow control (block size, STmin), the forced gap of its own
// consecutive frames, and padding, as a raw reader sees the frames.
TEST_F(IsoTpOnVcan, FramesKeepBlockSizeStMinGapAndPadding) {
    Client client(server.port);
    KernelIsoTp::Setup ecuSetup = KernelIsoTp::plain(0x7E8, 0x7E0);
    // The ECU pads and checks padding too: what it takes proves the bridge's.
    ecuSetup.options.flags = CAN_ISOTP_TX_PADDING | CAN_ISOTP_RX_PADDING | CAN_ISOTP_CHK_PAD_LEN |
                             CAN_ISOTP_CHK_PAD_DATA;
    ecuSetup.options.txpad_content = 0x55;
    ecuSetup.options.rxpad_content = 0xAA;
    KernelIsoTp ecu("vcan0", ecuSetup);
    IsoTpWire settings = addressing(0x7E0, 0x7E8);
    settings.set_blocksize(4);
    settings.set_stmin(5);
    settings.set_txgapus(3000);
    settings.set_txpadding(0xAA);
    settings.set_rxpadding(0x55);
    openChannel(client, 1, settings);
    BusWatch bus("vcan0");

    // 62 bytes: a first frame and 8 consecutive frames, two blocks of 4.
    const std::string response = pattern(62);
    ASSERT_TRUE(ecu.send(response));
    EXPECT_EQ(nextIsoTp(client).response().payload(), response);
    std::vector<SeenFrame> seen;
    while (auto frame = bus.next(500ms)) seen.push_back(*frame);
    std::vector<SeenFrame> flowControls, consecutive;
    for (const auto& s : seen) {
        if (s.frame.can_id == 0x7E0) flowControls.push_back(s);
        if (s.frame.can_id == 0x7E8 && (s.frame.data[0] >> 4) == 2) consecutive.push_back(s);
    }
    ASSERT_EQ(flowControls.size(), 2u);
    for (const auto& fc : flowControls) {
        EXPECT_EQ(fc.frame.len, 8);
        EXPECT_EQ(fc.frame.data[0], 0x30);
        EXPECT_EQ(fc.frame.data[1], 4);
        EXPECT_EQ(fc.frame.data[2], 5);
        for (int i = 3; i < 8; ++i) EXPECT_EQ(fc.frame.data[i], 0xAA);
    }
    ASSERT_EQ(consecutive.size(), 8u);
    for (std::size_t i = 1; i < consecutive.size(); ++i) {
        if (i == 4) continue;  // a new block starts after the next flow control
        EXPECT_GE(consecutive[i].time - consecutive[i - 1].time, 4500us) << i;
    }

    // The bridge's consecutive frames 3 ms apart, whatever the ECU's STmin 0.
    const std::string request = pattern(60);
    EXPECT_EQ(sendOn(client, 1, request).response().responsetype(), Response::ISOTP_TX);
    EXPECT_EQ(ecu.receive(), request);
    const auto sent = bus.frames(0x7E0, 9);
    ASSERT_EQ(sent.size(), 9u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].frame.len, 8) << i;
        if (i >= 2) {
            EXPECT_GE(sent[i].time - sent[i - 1].time, 2700us) << i;
        }
    }
    EXPECT_EQ(sent.back().frame.data[6], 0xAA);
    EXPECT_EQ(sent.back().frame.data[7], 0xAA);

    // An unpadded frame from a peer is refused where padding is expected.
    support::RawCanSocket raw("vcan0");
    ASSERT_TRUE(raw.send(0x7E8, std::string("\x02\x11\x22", 3)));
    const auto failed = nextIsoTp(client);
    EXPECT_EQ(failed.response().responsetype(), Response::ISOTP_RX_ERR) << failed.DebugString();
    EXPECT_EQ(failed.response().errornumber(), uint32_t(EBADMSG));
}

// Extended addressing on classic CAN, then a CAN FD link layer with 64-byte
// frames and the bit rate switch.
TEST_F(IsoTpOnVcan, ExtendedAddressingAndCanFdFrames) {
    Client client(server.port);
    BusWatch bus("vcan0");
    {
        KernelIsoTp::Setup ecuSetup =
            KernelIsoTp::plain(0x18DAF110 | CAN_EFF_FLAG, 0x18DA10F1 | CAN_EFF_FLAG);
        ecuSetup.options.flags = CAN_ISOTP_EXTEND_ADDR | CAN_ISOTP_RX_EXT_ADDR;
        ecuSetup.options.ext_address = 0xF1;
        ecuSetup.options.rx_ext_address = 0x10;
        KernelIsoTp ecu("vcan0", ecuSetup);
        IsoTpWire settings = addressing(0x18DA10F1, 0x18DAF110);
        settings.set_extendedids(true);
        settings.set_txextaddress(0x10);
        settings.set_rxextaddress(0xF1);
        openChannel(client, 1, settings);

        const std::string request = pattern(100);
        EXPECT_EQ(sendOn(client, 1, request).response().responsetype(), Response::ISOTP_TX);
        EXPECT_EQ(ecu.receive(), request);
        const auto sent = bus.frames(0x18DA10F1 | CAN_EFF_FLAG, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].frame.data[0], 0x10);
        ASSERT_TRUE(ecu.send(pattern(200)));
        EXPECT_EQ(nextIsoTp(client).response().payload(), pattern(200));
    }

    KernelIsoTp::Setup ecuSetup = KernelIsoTp::plain(0x7E9, 0x7E1);
    ecuSetup.fdFrameLength = 64;
    KernelIsoTp ecu("vcan0", ecuSetup);
    IsoTpWire settings = addressing(0x7E1, 0x7E9);
    settings.set_fdframelength(64);
    settings.set_bitrateswitch(true);
    openChannel(client, 2, settings);
    const std::string request = pattern(4095);
    EXPECT_EQ(sendOn(client, 2, request).response().responsetype(), Response::ISOTP_TX);
    EXPECT_EQ(ecu.receive(), request);
    const auto sent = bus.frames(0x7E1, 2);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& s : sent) {
        EXPECT_TRUE(s.fd);
        EXPECT_EQ(s.frame.len, 64);
        EXPECT_TRUE(s.frame.flags & CANFD_BRS);
    }
    ASSERT_TRUE(ecu.send(pattern(4000)));
    EXPECT_EQ(nextIsoTp(client).response().payload(), pattern(4000));
}

// The kernel's errors reach the client: flow control that never comes fails
// the send (ECOMM); a consecutive frame out of sequence aborts the
// reception (EILSEQ). The session goes on.
TEST_F(IsoTpOnVcan, KernelErrorsReachTheClient) {
    Client client(server.port);
    openChannel(client, 3, addressing(0x7E0, 0x7E8));

    const auto failed = sendOn(client, 3, pattern(20));
    EXPECT_EQ(failed.response().responsetype(), Response::ISOTP_TX_ERR) << failed.DebugString();
    EXPECT_EQ(failed.response().errornumber(), uint32_t(ECOMM));
    EXPECT_EQ(failed.response().description(), std::strerror(ECOMM));

    support::RawCanSocket raw("vcan0");
    BusWatch bus("vcan0");
    ASSERT_TRUE(raw.send(0x7E8, std::string("\x10\x14\x01\x02\x03\x04\x05\x06", 8)));
    ASSERT_EQ(bus.frames(0x7E0, 1).size(), 1u);  // the board's flow control
    ASSERT_TRUE(raw.send(0x7E8, std::string("\x22\x07\x08\x09\x0A\x0B\x0C\x0D", 8)));
    const auto aborted = nextIsoTp(client);
    EXPECT_EQ(aborted.response().responsetype(), Response::ISOTP_RX_ERR) << aborted.DebugString();
    EXPECT_EQ(aborted.response().errornumber(), uint32_t(EILSEQ));
    EXPECT_EQ(aborted.response().channelid(), 3u);

    EXPECT_EQ(client.call(Request::PING, client.prefix() | 9).response().responsetype(),
              Response::PONG);
}

// Two channels and a raw subscription with its transmissions on one
// connection, all at once: each gets its own and nothing of the others'.
TEST_F(IsoTpOnVcan, ChannelsAndRawFramesShareAConnection) {
    Client client(server.port);
    KernelIsoTp ecuA("vcan0", KernelIsoTp::plain(0x7E8, 0x7E0));
    KernelIsoTp ecuB("vcan0", KernelIsoTp::plain(0x7E9, 0x7E1));
    openChannel(client, 1, addressing(0x7E0, 0x7E8));
    openChannel(client, 2, addressing(0x7E1, 0x7E9));
    ASSERT_EQ(
        client.call(Request::NOTIFY_START, client.prefix() | 3, "vcan1").response().responsetype(),
        Response::SUCCESS);
    support::RawCanSocket raw("vcan1");

    const std::string a = pattern(4095), b = pattern(3000).substr(7);
    client.sendMessage(sendRequest(client.prefix() | 0x10, 1, a));
    client.sendMessage(sendRequest(client.prefix() | 0x11, 2, b));
    client.sendMessage(makeCanTx(client.prefix() | 0x12, "vcan1", 0x321, "\x01\x02"));
    ASSERT_TRUE(raw.send(0x123, "raw"));

    std::vector<VelkorMessage> got;
    while (got.size() < 7) {
        auto message = client.receive();
        ASSERT_TRUE(message) << got.size();
        got.push_back(*message);
    }
    auto count = [&](Response::ResponseType type, uint32_t low) {
        return std::count_if(got.begin(), got.end(), [&](const VelkorMessage& m) {
            return m.response().responsetype() == type &&
                   m.response().responseid() == (client.prefix() | low);
        });
    };
    EXPECT_EQ(count(Response::ACK, 0x10), 1);
    EXPECT_EQ(count(Response::ACK, 0x11), 1);
    EXPECT_EQ(count(Response::ACK, 0x12), 1);
    EXPECT_EQ(count(Response::ISOTP_TX, 0x10), 1);
    EXPECT_EQ(count(Response::ISOTP_TX, 0x11), 1);
    EXPECT_EQ(count(Response::CAN_TX, 0x12), 1);
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const VelkorMessage& m) {
                                return m.response().responsetype() == Response::CAN_RX &&
                                       m.response().canframe().canid() == 0x123;
                            }),
              1);
    EXPECT_EQ(ecuA.receive(), a);
    EXPECT_EQ(ecuB.receive(), b);
    ASSERT_TRUE(ecuB.send("to B"));
    const auto toB = nextIsoTp(client);
    EXPECT_EQ(toB.response().channelid(), 2u);
    EXPECT_EQ(toB.response().payload(), "to B");
    EXPECT_TRUE(client.quietFor(300ms));
}

// A client that goes away while a long message is being sent: its channel
// closes and its frames stop.
TEST_F(IsoTpOnVcan, ChannelEndsWithItsSession) {
    KernelIsoTp ecu("vcan0", KernelIsoTp::plain(0x7E8, 0x7E0));
    BusWatch bus("vcan0");
    {
        Client client(server.port);
        IsoTpWire settings = addressing(0x7E0, 0x7E8);
        settings.set_txgapus(10'000);  // about 6 s for the whole message
        openChannel(client, 1, settings);
        client.sendMessage(sendRequest(client.prefix() | 2, 1, pattern(4095)));
        ASSERT_EQ(nextIsoTp(client).response().responsetype(), Response::ACK);
        ASSERT_EQ(bus.frames(0x7E0, 5).size(), 5u);
        client.resetConnection();
    }
    // Frames on their way when the session ended may still come; then the
    // bus falls quiet long before the whole message (about 585 frames) is out.
    std::size_t after = 0;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        auto frame = bus.next(1000ms);
        if (!frame) break;
        after += frame->frame.can_id == 0x7E0;
    }
    EXPECT_LT(after, 100u);
    EXPECT_FALSE(bus.next(1000ms));
    EXPECT_FALSE(ecu.receive(100ms));
    Client next(server.port);
    EXPECT_EQ(next.call(Request::PING, next.prefix() | 1).response().responsetype(),
              Response::PONG);
}

// What a session refuses, each with a clear text, the session going on.
TEST_F(IsoTpOnVcan, RefusesBadRequestsAndGoesOn) {
    Client client(server.port), other(server.port);
    openChannel(client, 1, addressing(0x7E0, 0x7E8));
    openChannel(other, 5, addressing(0x7E2, 0x7EA));

    auto withFd = [](uint32_t length) {
        IsoTpWire settings = addressing(0x7E0, 0x7E8);
        settings.set_fdframelength(length);
        return settings;
    };
    IsoTpWire wideStd = addressing(0x800, 0x7E8);
    IsoTpWire wideExt = addressing(0x20000000, 0x7E8);
    wideExt.set_extendedids(true);
    IsoTpWire badStMin = addressing(0x7E0, 0x7E8);
    badStMin.set_stmin(0x80);
    IsoTpWire badPad = addressing(0x7E0, 0x7E8);
    badPad.set_txpadding(0x100);
    struct Case {
        const char* what;
        VelkorMessage request;
        std::string description;
        int errorNumber = 0;
    };
    const uint32_t p = client.prefix();
    std::vector<Case> cases = {
        {"11-bit identifier too wide", openRequest(p | 1, "vcan0", 2, wideStd),
         "ISO-TP identifier out of range (at most 0x7FF, or 0x1FFFFFFF with extendedIds)"},
        {"29-bit identifier too wide", openRequest(p | 2, "vcan0", 2, wideExt),
         "ISO-TP identifier out of range (at most 0x1FFFFFFF)"},
        {"reserved STmin", openRequest(p | 3, "vcan0", 2, badStMin),
         "stMin must be 0-0x7F (ms) or 0xF1-0xF9 (100-900 us)"},
        {"padding beyond a byte", openRequest(p | 4, "vcan0", 2, badPad),
         "Addresses, padding bytes and blockSize are bytes (0-255)"},
        {"frame length the kernel refuses", openRequest(p | 5, "vcan0", 2, withFd(13)),
         std::string("Cannot open the ISO-TP channel (CAN FD link layer): ") +
             std::strerror(EINVAL),
         EINVAL},
        {"no channel number", openRequest(p | 6, "vcan0", 0, addressing(1, 2)),
         "No channelID specified."},
        {"unknown interface", openRequest(p | 7, "vcan9", 2, addressing(1, 2)),
         "Unknown interface"},
        {"channel open already", openRequest(p | 8, "vcan0", 1, addressing(1, 2)),
         "This ISO-TP channel is open already"},
        {"send on no channel", sendRequest(p | 9, 4, "x"), "No such ISO-TP channel"},
        {"send on another session's channel", sendRequest(p | 10, 5, "x"),
         "No such ISO-TP channel"},
        {"empty message", sendRequest(p | 11, 1, ""), "No payload to send"},
        {"close of no channel", makeRequest(Request::ISOTP_CLOSE, p | 12), ""},
    };
    cases.back().request.mutable_request()->set_channelid(6);
    cases.back().description = "No such ISO-TP channel";
    for (const auto& c : cases) {
        client.sendMessage(c.request);
        const auto answer = nextIsoTp(client);
        EXPECT_EQ(answer.response().responsetype(), Response::ERR) << c.what;
        EXPECT_EQ(answer.response().responseid(), c.request.request().requestid()) << c.what;
        EXPECT_EQ(answer.response().description(), c.description) << c.what;
        EXPECT_EQ(answer.response().errornumber(), uint32_t(c.errorNumber)) << c.what;
    }

    // Longer than the kernel sends: refused before it reaches the kernel.
    client.sendMessage(sendRequest(p | 20, 1, pattern(60000)));
    const auto tooLong = nextIsoTp(client);
    EXPECT_EQ(tooLong.response().responsetype(), Response::ERR);
    EXPECT_EQ(tooLong.response().description().rfind(
                  "Message too long for the kernel's ISO-TP (at most ", 0),
              0u)
        << tooLong.DebugString();

    // The bound of channels per session.
    for (uint32_t channel = 2; channel <= 8; ++channel)
        openChannel(client, channel, addressing(0x700 + channel, 0x780 + channel));
    client.sendMessage(openRequest(p | 21, "vcan0", 9, addressing(0x709, 0x789)));
    EXPECT_EQ(nextIsoTp(client).response().description(),
              "Too many ISO-TP channels: at most 8 per session");
    client.sendMessage(makeRequest(Request::ISOTP_CLOSE, p | 22));
    client.sendMessage([&] {
        VelkorMessage close = makeRequest(Request::ISOTP_CLOSE, p | 23);
        close.mutable_request()->set_channelid(8);
        return close;
    }());
    EXPECT_EQ(nextIsoTp(client).response().description(), "No channelID specified.");
    EXPECT_EQ(nextIsoTp(client).response().responsetype(), Response::SUCCESS);
    openChannel(client, 9, addressing(0x709, 0x789));

    EXPECT_EQ(client.call(Request::PING, p | 30).response().responsetype(), Response::PONG);
    EXPECT_EQ(other.call(Request::PING, other.prefix() | 30).response().responsetype(),
              Response::PONG);
}
