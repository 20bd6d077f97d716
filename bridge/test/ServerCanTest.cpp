// velkor-server on real vcan interfaces (run in the CAN test bed): frames
// received on the bus, transmissions and their confirmations, and interfaces
// going down and up, as several subscribed clients see them.

#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "RawCanSocket.hpp"
#include "ServerHarness.hpp"

using namespace harness;
using Request = VelkorMessage_Request;
using Response = VelkorMessage_Response;

namespace {

// A raw CAN socket of the test itself, with CAN FD frames enabled.
using RawCan = support::RawCanSocket;

// Changes the link state through the shell, which needs the right to administer interfaces. A
// failed ASSERT ends just this helper: the failure is recorded, but the calling test goes on.
void ipLink(const std::string& ifName, const std::string& state) {
    const std::string command = "ip link set " + ifName + " " + state;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Waits for the SUCCESS answer before returning, so the subscription is in force when a test puts
// its first frame on the bus. Without the wait that frame could pass before the server knows the
// subscriber.
void subscribe(Client& client, const std::string& ifName) {
    const auto answer = client.call(Request::NOTIFY_START, client.prefix() | 1, ifName);
    ASSERT_EQ(answer.response().responsetype(), Response::SUCCESS)
        << answer.DebugString() << " sid " << client.sid();
}

// The next message that is not an interface event (a device that has just
// come up may still report it).
VelkorMessage nextOf(Client& client, Response::ResponseType type) {
    // Reads one message. A wrong type is recorded and the message still returned, so the caller's
    // own checks add detail; with no message there is nothing to return, and the exception ends
    // the test as failed.
    auto message = client.receive();
    if (!message) throw std::runtime_error("nothing received");
    EXPECT_EQ(message->response().responsetype(), type) << message->DebugString();
    return *message;
}

// vcan0 and vcan1 belong to the whole machine, not to a test. Tests run at the same time would see
// each other's frames and link changes, so they must run one after another.
class OnVcan : public ::testing::Test {
  protected:
    void SetUp() override {
        // Interfaces up, as the test bed starts them, whatever a test left.
        ipLink("vcan0", "up");
        ipLink("vcan1", "up");
    }
};

}  // namespace

TEST_F(OnVcan, ReceivedFramesReachTheSubscribersOfTheirInterface) {
    Server server({"vcan0", "vcan1"}, 4);
    Client a(server.port), b(server.port), c(server.port);
    subscribe(a, "vcan0");
    subscribe(b, "vcan0");
    subscribe(c, "vcan1");

    RawCan bus("vcan0");
    // The four frames differ in kind: standard data, an empty extended frame, a remote request and
    // a CAN FD frame with bit rate switch. The loop below reads them in this order for each
    // client, so a new frame needs its checks at the same position.
    ASSERT_TRUE(bus.send(0x123, std::string("\x11\x22\x33", 3)));
    ASSERT_TRUE(bus.send(0x1ABCDEF0 | CAN_EFF_FLAG, ""));
    ASSERT_TRUE(bus.send(0x10 | CAN_RTR_FLAG, ""));
    ASSERT_TRUE(bus.send(0x7FF, std::string(12, '\x5a'), true, CANFD_BRS));

    for (Client* client : {&a, &b}) {
        auto m = nextOf(*client, Response::CAN_RX);
        EXPECT_EQ(m.response().ifname(), "vcan0");
        // A notification of a received frame answers no request, so its response id is 0.
        EXPECT_EQ(m.response().responseid(), 0u);
        EXPECT_EQ(m.response().canframe().canid(), 0x123u);
        EXPECT_EQ(m.response().canframe().data(), std::string("\x11\x22\x33", 3));
        EXPECT_FALSE(m.response().canframe().iscanfd());

        m = nextOf(*client, Response::CAN_RX);
        EXPECT_EQ(m.response().canframe().canid(), 0x1ABCDEF0u);
        EXPECT_TRUE(m.response().canframe().iseffframe());
        EXPECT_EQ(m.response().canframe().data(), "");

        m = nextOf(*client, Response::CAN_RX);
        EXPECT_EQ(m.response().canframe().canid(), 0x10u);
        EXPECT_TRUE(m.response().canframe().isrtrframe());

        m = nextOf(*client, Response::CAN_RX);
        EXPECT_EQ(m.response().canframe().canid(), 0x7FFu);
        EXPECT_TRUE(m.response().canframe().iscanfd());
        EXPECT_TRUE(m.response().canframe().iscanfdbrs());
        EXPECT_FALSE(m.response().canframe().iscanfdesi());
        EXPECT_EQ(m.response().canframe().data(), std::string(12, '\x5a'));
    }
    // The subscriber of vcan1 must see none of the four vcan0 frames. The wait gives a misrouted
    // one time to arrive.
    EXPECT_TRUE(c.quietFor(300ms));

    RawCan other("vcan1");
    ASSERT_TRUE(other.send(0x55, "x"));
    EXPECT_EQ(nextOf(c, Response::CAN_RX).response().ifname(), "vcan1");
    EXPECT_TRUE(a.quietFor(300ms));
    // The wait on the first client has already given a stray frame 300 ms to reach this one, so
    // looking without a further wait is enough.
    EXPECT_TRUE(b.quietFor(0ms));
}

TEST_F(OnVcan, TransmissionsAreAcknowledgedThenConfirmedToEverySubscriber) {
    Server server({"vcan0", "vcan1"}, 4);
    // Both raw sockets are opened before anything is transmitted. A raw socket gets just the
    // frames that pass after it is bound, and the receive calls further down rely on finding them
    // queued.
    RawCan bus("vcan0");
    RawCan otherBus("vcan1");
    Client a(server.port), b(server.port), c(server.port), d(server.port);
    subscribe(a, "vcan0");
    subscribe(b, "vcan0");
    subscribe(c, "vcan1");

    // The confirmation carries the sender's request id to all subscribers of the interface, so the
    // second client sees an id it never used. The sender must get its ACK first; reading in
    // sequence checks that order.
    const uint32_t requestId = a.prefix() | 0x77;
    a.sendMessage(makeCanTx(requestId, "vcan0", 0x321, "\x01\x02", false, false));
    auto ack = nextOf(a, Response::ACK);
    EXPECT_EQ(ack.response().responseid(), requestId);
    for (Client* client : {&a, &b}) {
        auto m = nextOf(*client, Response::CAN_TX);
        EXPECT_EQ(m.response().responseid(), requestId);
        EXPECT_EQ(m.response().ifname(), "vcan0");
        EXPECT_EQ(m.response().description(), "");
        EXPECT_EQ(m.response().canframe().canid(), 0x321u);
        EXPECT_EQ(m.response().canframe().data(), "\x01\x02");
    }
    auto received = bus.receive();
    ASSERT_TRUE(received);
    // The size of a read from a raw socket tells the kind of frame: CAN_MTU, 16 bytes, for a
    // classic one and CANFD_MTU, 72 bytes, for CAN FD.
    ASSERT_EQ(received->size(), CAN_MTU);
    canfd_frame onBus = RawCan::frameOf(*received);
    EXPECT_EQ(onBus.can_id, 0x321u);
    EXPECT_EQ(onBus.len, 2);

    // A CAN FD frame with an extended id.
    const uint32_t fdId = b.prefix() | 5;
    b.sendMessage(makeCanTx(fdId, "vcan0", 0x1234567, std::string(20, 'f'), true, true));
    EXPECT_EQ(nextOf(b, Response::ACK).response().responseid(), fdId);
    for (Client* client : {&a, &b}) {
        auto m = nextOf(*client, Response::CAN_TX);
        EXPECT_EQ(m.response().responseid(), fdId);
        EXPECT_TRUE(m.response().canframe().iscanfd());
        EXPECT_TRUE(m.response().canframe().iseffframe());
    }
    received = bus.receive();
    ASSERT_TRUE(received);
    ASSERT_EQ(received->size(), CANFD_MTU);
    onBus = RawCan::frameOf(*received);
    // On the kernel side the extended flag is part of can_id, while the message carries the bare
    // id and a separate field. Comparing with the flag set checks that the server puts it back.
    EXPECT_EQ(onBus.can_id, 0x1234567u | CAN_EFF_FLAG);
    EXPECT_EQ(onBus.len, 20);
    EXPECT_TRUE(c.quietFor(300ms));

    // A sender that is not subscribed gets only the acknowledgement.
    const uint32_t dId = d.prefix() | 9;
    d.sendMessage(makeCanTx(dId, "vcan1", 0x1, ""));
    EXPECT_EQ(nextOf(d, Response::ACK).response().responseid(), dId);
    EXPECT_EQ(nextOf(c, Response::CAN_TX).response().responseid(), dId);
    received = otherBus.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->size(), CAN_MTU);
    // The frame did go out on vcan1, as the raw socket has just shown, so silence means that no
    // confirmation was sent to this client, not that it is late.
    EXPECT_TRUE(d.quietFor(300ms));
    EXPECT_TRUE(a.quietFor(0ms));
}

TEST_F(OnVcan, InterfaceDownAndUpReachItsSubscribers) {
    Server server({"vcan0", "vcan1"}, 4);
    Client a(server.port), c(server.port);
    subscribe(a, "vcan0");
    subscribe(c, "vcan1");

    // The link really goes down under the running server. The event is no answer and no frame,
    // hence response id 0 and no canframe field.
    ipLink("vcan0", "down");
    auto down = nextOf(a, Response::CAN_IF_DISCONNECTED);
    EXPECT_EQ(down.response().ifname(), "vcan0");
    EXPECT_EQ(down.response().responseid(), 0u);
    EXPECT_FALSE(down.response().has_canframe());

    ipLink("vcan0", "up");
    // A successful reconnection reports the interface up twice.
    for (int i = 0; i < 2; ++i) {
        auto up = nextOf(a, Response::CAN_IF_CONNECTED);
        EXPECT_EQ(up.response().ifname(), "vcan0");
        EXPECT_EQ(up.response().description(), "");
    }
    EXPECT_TRUE(c.quietFor(300ms));

    // The subscription survived: frames arrive again.
    RawCan bus("vcan0");
    // Sent after both connected messages have been read. A frame sent during the reconnection
    // could pass before the server listens again, and the test would then fail at random.
    ASSERT_TRUE(bus.send(0x42, "z"));
    EXPECT_EQ(nextOf(a, Response::CAN_RX).response().canframe().canid(), 0x42u);
}

// ---- subscription options ------------------------------------------------

namespace {

using Options = VelkorMessage_NotifyOptions;

// The callback fills the options inside the request before it is sent. Asking for the mutable
// options creates the field, so the request carries options even if the callback sets nothing.
void subscribeWith(Client& client, const std::string& ifName,
                   const std::function<void(Options&)>& fill) {
    VelkorMessage message = makeRequest(Request::NOTIFY_START, client.prefix() | 2, ifName);
    fill(*message.mutable_request()->mutable_notifyoptions());
    client.sendMessage(message);
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->response().responsetype(), Response::SUCCESS);
}

// The format has three states: true passes extended frames, false standard ones, and without a
// value the field stays unset and both formats match. Setting false as a default would lose the
// third state.
void addFilter(Options& options, uint32_t id, uint32_t mask, std::optional<bool> extended = {}) {
    auto* filter = options.add_filters();
    filter->set_canid(id);
    filter->set_canmask(mask);
    if (extended) filter->set_extended(*extended);
}

// Reads the next frame of a raw socket with SO_TIMESTAMPNS set; returns the
// kernel's receive time of it, 0 when nothing came.
uint64_t receiveTime(const RawCan& socket) {
    pollfd ready{socket.fd(), POLLIN, 0};
    // Waits up to 20 seconds. A timeout and a failed poll both give 0, which the caller treats as
    // no frame.
    if (::poll(&ready, 1, 20000) != 1) return 0;
    canfd_frame frame{};
    iovec iov{&frame, sizeof frame};
    // The kernel writes a control message header into this buffer, so it needs that type's
    // alignment, and CMSG_SPACE adds room for the header and padding around one timespec.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(socket.fd(), &message, 0) < 0) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        // Other control messages are passed over. The stamp is then copied out with memcpy, as the
        // data part need not be aligned for a timespec.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec time;
        std::memcpy(&time, CMSG_DATA(c), sizeof time);
        // Seconds and nanoseconds are joined in 64 bits: 2 s and 5 ns give 2000000005. The cast
        // comes before the multiplication, so the product is unsigned 64-bit arithmetic.
        return static_cast<uint64_t>(time.tv_sec) * 1'000'000'000U +
               static_cast<uint64_t>(time.tv_nsec);
    }
    return 0;
}

// The canIDs of the next n CAN_RX notifications.
std::vector<uint32_t> nextIds(Client& client, std::size_t n) {
    std::vector<uint32_t> ids;
    for (std::size_t i = 0; i < n; ++i) {
        auto message = client.receive();
        // A missing message ends the list early instead of throwing. The caller compares whole
        // lists, so the failure shows which ids did arrive.
        if (!message) break;
        EXPECT_EQ(message->response().responsetype(), Response::CAN_RX) << message->DebugString();
        ids.push_back(message->response().canframe().canid());
    }
    return ids;
}

}  // namespace

TEST_F(OnVcan, ReceiveTimesAreTheKernelsAndOnlyForSessionsThatAsk) {
    Server server({"vcan0"}, 4);
    Client timed(server.port), plain(server.port);
    subscribeWith(timed, "vcan0", [](Options& o) { o.set_receivetimes(true); });
    subscribe(plain, "vcan0");

    // This socket sees the same frames as the server and has its own kernel stamp for each, which
    // serves as the reference for the time the server reports.
    RawCan reader("vcan0");
    // Stamped from the start: the kernel turns its receive stamps on a little
    // after the first socket asks, and stamps at read time until then.
    const int on = 1;
    ASSERT_EQ(::setsockopt(reader.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    std::this_thread::sleep_for(200ms);
    RawCan bus("vcan0");
    uint64_t previous = 0;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Round i sends id 0x100 + i with i bytes, so the first frame is empty. The reader and
        // both clients each take one frame per round, which keeps the three in step.
        ASSERT_TRUE(bus.send(0x100 + i, std::string(static_cast<std::size_t>(i), 'r')));
        const uint64_t kernelTime = receiveTime(reader);
        ASSERT_NE(kernelTime, 0U);

        const auto message = timed.receive();
        ASSERT_TRUE(message);
        const uint64_t time = message->response().rxtimestampns();
        // The tolerance is 5 ms. Present clock values in nanoseconds are too large for a double to
        // hold exactly, but the rounding is a few hundred nanoseconds at most and does not matter
        // here.
        EXPECT_NEAR(static_cast<double>(time), static_cast<double>(kernelTime), 5e6);
        // Stamps must not go back from one frame to the next; equal ones are allowed.
        EXPECT_GE(time, previous);
        previous = time;

        // The plain session's message is today's, byte for byte: built here
        // from the fields a bridge without options has always sent, and
        // equal to the timed one without its time.
        const auto plainFrame = plain.receiveFrame();
        ASSERT_TRUE(plainFrame);
        VelkorMessage today;
        today.set_isresponse(true);
        today.mutable_response()->set_responsetype(Response::CAN_RX);
        today.mutable_response()->set_ifname("vcan0");
        today.mutable_response()->mutable_canframe()->set_canid(0x100 + i);
        today.mutable_response()->mutable_canframe()->set_data(
            std::string(static_cast<std::size_t>(i), 'r'));
        EXPECT_EQ(*plainFrame, *velkor::encodeFrame(today));
        VelkorMessage untimed = *message;
        untimed.mutable_response()->clear_rxtimestampns();
        EXPECT_EQ(*plainFrame, *velkor::encodeFrame(untimed));
    }
}

TEST_F(OnVcan, ErrorFramesReachOnlyTheSessionsThatAskedForTheirClass) {
    Server server({"vcan0"}, 4);
    // Four sessions on one bus: error frames without a mask, which means all classes, two with a
    // mask for a single class, and one that asks for no error frames. Each frame below must reach
    // exactly the sessions its class selects.
    Client all(server.port), busOff(server.port), controller(server.port), plain(server.port);
    subscribeWith(all, "vcan0", [](Options& o) { o.set_errorframes(true); });
    subscribeWith(busOff, "vcan0", [](Options& o) {
        o.set_errorframes(true);
        o.set_errorclassmask(CAN_ERR_BUSOFF);
    });
    subscribeWith(controller, "vcan0", [](Options& o) {
        o.set_errorframes(true);
        o.set_errorclassmask(CAN_ERR_CRTL);
    });
    subscribe(plain, "vcan0");

    RawCan bus("vcan0");
    // The explicit length is required: the first byte is zero, and without it the string would be
    // empty.
    const std::string counters("\x00\x00\x00\x00\x00\x00\x80\x7f", 8);
    ASSERT_TRUE(bus.send(CAN_ERR_FLAG | CAN_ERR_BUSOFF, counters));
    for (Client* client : {&all, &busOff}) {
        const auto m = nextOf(*client, Response::CAN_RX);
        EXPECT_TRUE(m.response().canframe().iserrframe());
        // The error flag moves to its own field and the class bits stay as the id. For bus-off,
        // 0x40, they meet a mask of 0x40 and pass, while the mask 0x04 for controller problems
        // shares no bit with them.
        EXPECT_EQ(m.response().canframe().canid(), static_cast<uint32_t>(CAN_ERR_BUSOFF));
        EXPECT_EQ(m.response().canframe().data(), counters);
    }
    const std::string passive("\x00\x10\x00\x00\x00\x00\x00\x80", 8);  // rx error passive
    ASSERT_TRUE(bus.send(CAN_ERR_FLAG | CAN_ERR_CRTL, passive));
    for (Client* client : {&all, &controller}) {
        const auto m = nextOf(*client, Response::CAN_RX);
        EXPECT_EQ(m.response().canframe().canid(), static_cast<uint32_t>(CAN_ERR_CRTL));
        EXPECT_EQ(m.response().canframe().data(), passive);
    }
    // A data frame reaches all four: only the error frames were held back.
    ASSERT_TRUE(bus.send(0x321, "d"));
    // Messages are read in order, so this also checks what was held back: a wrongly delivered
    // error frame would be read here in place of id 0x321.
    for (Client* client : {&all, &busOff, &controller, &plain}) {
        const auto m = nextOf(*client, Response::CAN_RX);
        EXPECT_FALSE(m.response().canframe().iserrframe());
        EXPECT_EQ(m.response().canframe().canid(), 0x321u);
    }
    EXPECT_TRUE(plain.quietFor(300ms));
    EXPECT_TRUE(busOff.quietFor(0ms));
    EXPECT_TRUE(controller.quietFor(0ms));
}

TEST_F(OnVcan, FiltersPassExactlyTheMatchingDataFrames) {
    Server server({"vcan0"}, 4);
    Client anyFormat(server.port), standardOnly(server.port), extendedRange(server.port),
        twoFilters(server.port), plain(server.port);
    // A frame passes when its id and the filter's id agree in the bits of the mask. Without a
    // format given, the extended frame 0x123 passes as well as the standard one.
    subscribeWith(anyFormat, "vcan0", [](Options& o) { addFilter(o, 0x123, 0x7FF); });
    subscribeWith(standardOnly, "vcan0", [](Options& o) { addFilter(o, 0x123, 0x7FF, false); });
    // The mask leaves the low 8 bits open: 0x1ABCDE42 masked with 0x1FFFFF00 is 0x1ABCDE00, which
    // equals the filter's id.
    subscribeWith(extendedRange, "vcan0",
                  [](Options& o) { addFilter(o, 0x1ABCDE00, 0x1FFFFF00, true); });
    // One matching filter is enough. Masked with 0x700, the id 0x1F0 gives 0x100 and passes the
    // first filter; 0x7FF gives 0x700 and fails it, but passes the second. 0x1ABCDE42 gives 0x600
    // and matches neither.
    subscribeWith(twoFilters, "vcan0", [](Options& o) {
        addFilter(o, 0x100, 0x700);
        addFilter(o, 0x7FF, 0x7FF);
    });
    subscribe(plain, "vcan0");

    RawCan bus("vcan0");
    const std::vector<canid_t> frames = {
        0x123, 0x124, 0x123 | CAN_EFF_FLAG, 0x1ABCDE42 | CAN_EFF_FLAG, 0x1F0, 0x7FF};
    for (canid_t id : frames) ASSERT_TRUE(bus.send(id, "f"));

    struct Case {
        Client* client;
        std::vector<uint32_t> ids;
    };
    // The lists hold bare ids in sending order, so 0x123 stands twice where both the standard and
    // the extended frame pass. The quiet time after each list catches extra frames.
    for (const Case& c : {Case{&anyFormat, {0x123, 0x123}}, Case{&standardOnly, {0x123}},
                          Case{&extendedRange, {0x1ABCDE42}},
                          Case{&twoFilters, {0x123, 0x124, 0x123, 0x1F0, 0x7FF}},
                          Case{&plain, {0x123, 0x124, 0x123, 0x1ABCDE42, 0x1F0, 0x7FF}}}) {
        EXPECT_EQ(nextIds(*c.client, c.ids.size()), c.ids);
        EXPECT_TRUE(c.client->quietFor(200ms));
    }

    // Confirmations and interface events are not filtered.
    const uint32_t requestId = standardOnly.prefix() | 0x55;
    // The id 0x555 does not match this session's filter, yet its confirmation must arrive.
    standardOnly.sendMessage(makeCanTx(requestId, "vcan0", 0x555, "t"));
    EXPECT_EQ(nextOf(standardOnly, Response::ACK).response().responseid(), requestId);
    EXPECT_EQ(nextOf(standardOnly, Response::CAN_TX).response().responseid(), requestId);
    ipLink("vcan0", "down");
    // The confirmation was queued before the link went down, so it has to be read before the
    // disconnect event. The interface stays down at the end; SetUp raises it for the next test.
    EXPECT_EQ(nextOf(extendedRange, Response::CAN_TX).response().responseid(), requestId);
    nextOf(extendedRange, Response::CAN_IF_DISCONNECTED);
}

TEST_F(OnVcan, ASecondNotifyStartReplacesTheSubscriptionsOptions) {
    Server server({"vcan0"}, 4);
    Client client(server.port);
    subscribeWith(client, "vcan0", [](Options& o) { addFilter(o, 0x1, 0x7FF); });
    RawCan bus("vcan0");
    // The frame that must be held back goes first. If the filter let it through, the first id read
    // would be 0x2 and not 0x1.
    ASSERT_TRUE(bus.send(0x2, ""));
    ASSERT_TRUE(bus.send(0x1, ""));
    EXPECT_EQ(nextIds(client, 1), std::vector<uint32_t>{0x1});

    // Without options: the plain subscription again, answered as a repeat.
    const auto again = client.call(Request::NOTIFY_START, client.prefix() | 3, "vcan0");
    EXPECT_EQ(again.response().responsetype(), Response::SUCCESS);
    EXPECT_EQ(again.response().description(), "Was already notifying.");
    // The id 0x2, held back before, now arrives: a repeated start without options removes the
    // filter instead of keeping it.
    ASSERT_TRUE(bus.send(0x2, ""));
    auto m = nextOf(client, Response::CAN_RX);
    EXPECT_EQ(m.response().canframe().canid(), 0x2u);
    EXPECT_EQ(m.response().rxtimestampns(), 0u);

    // These options name receive times and no filter. The frame 0x3 must pass and carry a time, so
    // the new options stand alone and are not merged with the first ones.
    subscribeWith(client, "vcan0", [](Options& o) { o.set_receivetimes(true); });
    ASSERT_TRUE(bus.send(0x3, ""));
    m = nextOf(client, Response::CAN_RX);
    EXPECT_EQ(m.response().canframe().canid(), 0x3u);
    EXPECT_NE(m.response().rxtimestampns(), 0u);
}

// An error-frame storm on one bus (a lone node retransmitting without an
// acknowledging peer reports an error per attempt) to a session that asked
// for them and does not read: the other bus's frames all reach their session.
TEST_F(OnVcan, AnErrorFrameStormStarvesNoOtherBusOrSession) {
    Server server({"vcan0", "vcan1"}, 4);
    Client stormed(server.port), other(server.port);
    subscribeWith(stormed, "vcan1", [](Options& o) { o.set_errorframes(true); });
    subscribe(other, "vcan0");

    // The kernel itself may drop a frame when the storm outruns it (its
    // input queue is shared by all interfaces): what the other session must
    // get is every frame that a raw reader of its bus got.
    RawCan witness("vcan0");
    // Asks for 4 MiB, so the witness itself loses no frames while the test sends. The forced
    // variant goes past the system's limit but needs a privilege; without it the socket keeps its
    // usual size and the test goes on.
    const int plenty = 4 << 20;
    ::setsockopt(witness.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &plenty, sizeof plenty);
    // The thread opens its own socket and sends as fast as it can. A jthread asks for a stop and
    // joins when it is destroyed, so the storm ends even when an ASSERT leaves the test early.
    std::jthread storm([](std::stop_token stop) {
        RawCan noisy("vcan1");
        const std::string counters("\x00\x00\x00\x00\x00\x00\x80\x00", 8);
        while (!stop.stop_requested())
            noisy.send(CAN_ERR_FLAG | CAN_ERR_ACK | CAN_ERR_BUSERROR, counters);
    });
    RawCan bus("vcan0");
    constexpr int kFrames = 200;
    for (int i = 0; i < kFrames; ++i) {
        // The payload byte is the frame's number, 0 to 199, which fits in one byte and differs for
        // each frame. That lets the comparison below find a missing or swapped one. Ids run from
        // 0x200 to 0x2C7.
        ASSERT_TRUE(bus.send(0x200 + (i % 0x100), std::string(1, static_cast<char>(i))));
        std::this_thread::sleep_for(2ms);
    }
    std::vector<std::string> carried;
    // Reads until nothing has come for 2 seconds, so the list holds all the witness got before the
    // comparison starts.
    while (const auto bytes = witness.receive(2s)) {
        const canfd_frame frame = RawCan::frameOf(*bytes);
        carried.emplace_back(reinterpret_cast<const char*>(frame.data), frame.len);
    }
    // With fewer than 100 of the 200 frames carried, the comparison would say little about the
    // server, so the test fails with its own message.
    ASSERT_GE(carried.size(), kFrames / 2u) << "the bus itself lost most frames";
    // The storm is still running during this loop. The session must get the carried frames one for
    // one and in order; the first gap makes the payloads differ.
    for (std::size_t i = 0; i < carried.size(); ++i) {
        const auto m = other.receive();
        ASSERT_TRUE(m) << "frame " << i << " of " << carried.size();
        ASSERT_EQ(m->response().canframe().data(), carried[i]) << "frame " << i;
    }
    storm.request_stop();
    storm.join();
    // The stormed session got error frames, and the server still answers it.
    const auto first = stormed.receive();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->response().canframe().iserrframe());
}

// ---- periodic tasks ------------------------------------------------------

namespace {

// Starts from an ordinary transmit request and changes its type. Timing goes along with a start
// alone, since modify and stop name their task by interface and id. A count or duration of 0 sets
// no end. The period is in microseconds, the duration in milliseconds.
VelkorMessage periodicRequest(Request::RequestType type, uint32_t requestId,
                              const std::string& ifName, uint32_t canId, const std::string& data,
                              uint32_t periodUs = 0, uint32_t count = 0, uint32_t durationMs = 0) {
    VelkorMessage message = makeCanTx(requestId, ifName, canId, data);
    message.mutable_request()->set_requesttype(type);
    if (type == Request::PERIODIC_START) {
        auto* timing = message.mutable_request()->mutable_periodic();
        timing->set_periodus(periodUs);
        timing->set_count(count);
        timing->set_durationms(durationMs);
    }
    return message;
}

// A request for a numbered task: its frames of one identifier, one per payload
// (none for a STOP).
VelkorMessage withFrame(VelkorMessage message) {
    message.mutable_request()->mutable_canframe()->set_canid(0x1);
    return message;
}

// The request with one more frame, a CAN FD one.
VelkorMessage withFdFrame(VelkorMessage message) {
    auto* frame = message.mutable_request()->add_frames();
    frame->set_canid(0x1);
    frame->set_iscanfd(true);
    return message;
}

VelkorMessage taskRequest(Request::RequestType type, uint32_t requestId, uint32_t taskId,
                          uint32_t canId, const std::vector<std::string>& payloads,
                          uint32_t periodUs = 0) {
    VelkorMessage message = periodicRequest(type, requestId, "vcan0", 0, "", periodUs);
    Request* request = message.mutable_request();
    request->clear_canframe();
    request->set_taskid(taskId);
    for (const std::string& data : payloads) {
        auto* frame = request->add_frames();
        frame->set_canid(canId);
        frame->set_data(data);
    }
    return message;
}

// The answer to a periodic request: SUCCESS, or the ERR text.
std::string periodic(Client& client, const VelkorMessage& request) {
    client.sendMessage(request);
    // Takes the next message as the answer, so the client must not be subscribed to the interface:
    // a frame notification would be read in its place. Failures come back as text, which makes a
    // failed comparison readable.
    const auto answer = client.receive();
    if (!answer) return "no answer";
    EXPECT_EQ(answer->response().responseid(), request.request().requestid());
    if (answer->response().responsetype() == Response::SUCCESS) return "SUCCESS";
    EXPECT_EQ(answer->response().responsetype(), Response::ERR);
    return answer->response().description();
}

// The id is the kernel's, with its flag bits. The time is when the test read the frame, so it
// includes scheduling delay and suits coarse checks alone.
struct Seen {
    canid_t id;
    std::string data;
    Clock::time_point at;
};

// The frames a raw reader gets within `span` (a read error, such as the
// interface going down, is skipped).
std::vector<Seen> framesWithin(RawCan& reader, std::chrono::milliseconds span) {
    std::vector<Seen> seen;
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // The rest of the span is cut to whole milliseconds and can come out as 0 shortly before
        // the end. The lower bound keeps each read waiting at least 1 ms, so the span may be
        // passed by about that much.
        const auto bytes = reader.receive(std::max(left, 1ms));
        if (!bytes || bytes->empty()) continue;
        const canfd_frame frame = RawCan::frameOf(*bytes);
        seen.push_back({frame.can_id,
                        std::string(reinterpret_cast<const char*>(frame.data), frame.len),
                        Clock::now()});
    }
    return seen;
}

// Compares the whole can_id, so an extended frame is counted only when the caller adds
// CAN_EFF_FLAG.
std::size_t countOf(const std::vector<Seen>& seen, canid_t id) {
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [id](const Seen& s) { return s.id == id; }));
}

std::size_t countOf(const std::vector<Seen>& seen, const std::string& data) {
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&data](const Seen& s) { return s.data == data; }));
}

// Where in `turn` the frame's payload is; turn.size() when it is not there.
std::size_t placeIn(const std::vector<std::string>& turn, const Seen& frame) {
    return static_cast<std::size_t>(std::find(turn.begin(), turn.end(), frame.data) - turn.begin());
}

// Whether the frames from `first` on are those of `turn`, each followed by the
// next one in turn.
bool inTurn(const std::vector<std::string>& turn, std::vector<Seen>::const_iterator first,
            std::vector<Seen>::const_iterator last) {
    for (auto frame = first; frame != last; ++frame) {
        const std::size_t place = placeIn(turn, *frame);
        if (place == turn.size()) return false;
        if (frame != first && place != (placeIn(turn, *std::prev(frame)) + 1) % turn.size())
            return false;
    }
    return true;
}

std::vector<Seen> joined(std::vector<Seen> earlier, const std::vector<Seen>& later) {
    earlier.insert(earlier.end(), later.begin(), later.end());
    return earlier;
}

}  // namespace

TEST_F(OnVcan, PeriodicTasksRunChangeAndEndAsAsked) {
    Server server({"vcan0"}, 4);
    Client client(server.port);
    RawCan reader("vcan0");
    const uint32_t p = client.prefix();

    ASSERT_EQ(periodic(client,
                       periodicRequest(Request::PERIODIC_START, p | 1, "vcan0", 0x321, "A", 20000)),
              "SUCCESS");
    auto seen = framesWithin(reader, 1000ms);
    // About 50 frames; a broken timer sends one, or a burst.
    EXPECT_GE(countOf(seen, 0x321), 10U);
    EXPECT_LE(countOf(seen, 0x321), 80U);
    // Guards the first and last element below, which an empty list does not have. The distance of
    // 400 ms between them rules out a burst, which could satisfy both counts.
    ASSERT_GE(seen.size(), 2U);
    EXPECT_GE(seen.back().at - seen.front().at, 400ms);

    // New data from the next frame on, the period kept.
    ASSERT_EQ(
        periodic(client, periodicRequest(Request::PERIODIC_MODIFY, p | 2, "vcan0", 0x321, "BB")),
        "SUCCESS");
    seen = framesWithin(reader, 500ms);
    // Frames with the old data may still be waiting in the reader from before the change, so they
    // are skipped up to the first new one. After that no old data may return.
    const auto firstNew =
        std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.data == "BB"; });
    ASSERT_NE(firstNew, seen.end());
    EXPECT_TRUE(std::all_of(firstNew, seen.end(), [](const Seen& s) { return s.data == "BB"; }));
    // At 20 ms about 25 frames fit into 500 ms. Five are enough to show that the task goes on
    // after the change, even on a slow machine.
    EXPECT_GE(std::count_if(firstNew, seen.end(), [](const Seen&) { return true; }), 5);

    ASSERT_EQ(periodic(client, periodicRequest(Request::PERIODIC_STOP, p | 3, "vcan0", 0x321, "")),
              "SUCCESS");
    framesWithin(reader, 100ms);  // what was on its way
    EXPECT_EQ(countOf(framesWithin(reader, 500ms), 0x321), 0U);

    // A count ends the task by itself.
    ASSERT_EQ(periodic(client, periodicRequest(Request::PERIODIC_START, p | 4, "vcan0", 0x322, "c",
                                               10000, 3)),
              "SUCCESS");
    // Three frames at 10 ms are out after about 20 ms. The window of a full second would show a
    // fourth.
    EXPECT_EQ(countOf(framesWithin(reader, 1000ms), 0x322), 3U);
    // An ended task is gone: its identifier is free again.
    EXPECT_EQ(periodic(client, periodicRequest(Request::PERIODIC_STOP, p | 6, "vcan0", 0x322, "")),
              "No such periodic task");
}

TEST_F(OnVcan, APeriodicTaskWithADurationSendsThatLong) {
    Server server({"vcan0"}, 4);
    Client client(server.port);
    RawCan reader("vcan0");
    VelkorMessage start = periodicRequest(Request::PERIODIC_START, client.prefix() | 1, "vcan0",
                                          0x1ABCDE, "d", 20000, 0, 100);
    // The id 0x1ABCDE is above 0x7FF and is valid as an extended id only, so the flag must be set
    // before the request goes out.
    start.mutable_request()->mutable_canframe()->set_iseffframe(true);
    ASSERT_EQ(periodic(client, start), "SUCCESS");
    // A period of 20 ms fits five times into the duration of 100 ms, and no count is given, so the
    // duration alone ends the task.
    EXPECT_EQ(countOf(framesWithin(reader, 1000ms), 0x1ABCDE | CAN_EFF_FLAG), 5U);
}

// Two tasks of one identifier (and one of the first form beside them), each
// at its own period; stopping one leaves the others.
TEST_F(OnVcan, TasksOfOneIdentifierRunSideBySide) {
    Server server({"vcan0"}, 4);
    Client client(server.port);
    RawCan reader("vcan0");
    const uint32_t p = client.prefix();
    ASSERT_EQ(periodic(client, taskRequest(Request::PERIODIC_START, p | 1, 1, 0x401, {"A"}, 20000)),
              "SUCCESS");
    ASSERT_EQ(periodic(client, taskRequest(Request::PERIODIC_START, p | 2, 2, 0x401, {"B"}, 50000)),
              "SUCCESS");
    ASSERT_EQ(periodic(client, periodicRequest(Request::PERIODIC_START, p | 3, "vcan0", 0x401, "L",
                                               100000)),
              "SUCCESS");
    auto seen = framesWithin(reader, 1000ms);
    // About 50, 20 and 10 frames: each task at its own period.
    EXPECT_EQ(countOf(seen, 0x401), seen.size());
    EXPECT_GE(countOf(seen, "A"), 25U);
    EXPECT_LE(countOf(seen, "A"), 80U);
    EXPECT_GE(countOf(seen, "B"), 10U);
    EXPECT_LE(countOf(seen, "B"), 35U);
    EXPECT_GE(countOf(seen, "L"), 5U);
    EXPECT_LE(countOf(seen, "L"), 20U);
    EXPECT_GT(countOf(seen, "A"), countOf(seen, "B"));
    EXPECT_GT(countOf(seen, "B"), countOf(seen, "L"));

    ASSERT_EQ(periodic(client, taskRequest(Request::PERIODIC_STOP, p | 4, 1, 0, {})), "SUCCESS");
    framesWithin(reader, 100ms);  // what was on its way
    seen = framesWithin(reader, 1000ms);
    EXPECT_EQ(countOf(seen, "A"), 0U);
    EXPECT_GE(countOf(seen, "B"), 10U);
    EXPECT_GE(countOf(seen, "L"), 5U);
    EXPECT_EQ(periodic(client, taskRequest(Request::PERIODIC_STOP, p | 5, 1, 0, {})),
              "No such periodic task");
}

// A task of three frames sends one a period, in turn, the first at once. A
// MODIFY with three frames puts them in the old ones' places, the turn going
// on where it was; one with two frames starts the task afresh.
TEST_F(OnVcan, ASequenceIsSentInTurnAndModifiedInPlaceOrAfresh) {
    Server server({"vcan0"}, 4);
    Client client(server.port);
    RawCan reader("vcan0");
    const uint32_t p = client.prefix();
    const std::vector<std::string> first{"1", "2", "3"}, second{"4", "5", "6"}, third{"7", "8"};
    ASSERT_EQ(periodic(client, taskRequest(Request::PERIODIC_START, p | 1, 9, 0x123, first, 20000)),
              "SUCCESS");
    const auto before = framesWithin(reader, 1000ms);
    // About 50 frames: one a period, not three.
    EXPECT_GE(before.size(), 25U);
    EXPECT_LE(before.size(), 80U);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.front().data, "1");
    EXPECT_TRUE(inTurn(first, before.begin(), before.end()));

    ASSERT_EQ(periodic(client, taskRequest(Request::PERIODIC_MODIFY, p | 2, 9, 0x123, second)),
              "SUCCESS");
    const auto modified = joined(before, framesWithin(reader, 600ms));
    const auto firstNew = std::find_if(modified.begin(), modified.end(), [](const Seen& s) {
        return s.data == "4" || s.data == "5" || s.data == "6";
    });
    ASSERT_NE(firstNew, modified.end());
    ASSERT_NE(firstNew, modified.begin());
    EXPECT_EQ(placeIn(second, *firstNew), (placeIn(first, *std::prev(firstNew)) + 1) % 3)
        << "the turn goes on where it was";
    EXPECT_TRUE(inTurn(second, firstNew, modified.end()));
    EXPECT_GE(std::distance(firstNew, modified.end()), 10);

    ASSERT_EQ(periodic(client, taskRequest(Request::PERIODIC_MODIFY, p | 3, 9, 0x123, third)),
              "SUCCESS");
    const auto restarted = framesWithin(reader, 600ms);
    const auto firstOfThird = std::find_if(restarted.begin(), restarted.end(), [](const Seen& s) {
        return s.data == "7" || s.data == "8";
    });
    ASSERT_NE(firstOfThird, restarted.end());
    EXPECT_EQ(firstOfThird->data, "7") << "a new start begins with the first frame";
    EXPECT_TRUE(inTurn(third, firstOfThird, restarted.end()));
    EXPECT_GE(std::distance(firstOfThird, restarted.end()), 10);

    // A count counts frames, not rounds.
    ASSERT_EQ(periodic(client, taskRequest(Request::PERIODIC_STOP, p | 4, 9, 0, {})), "SUCCESS");
    framesWithin(reader, 100ms);
    VelkorMessage counted = taskRequest(Request::PERIODIC_START, p | 5, 9, 0x124, first, 10000);
    counted.mutable_request()->mutable_periodic()->set_count(5);
    ASSERT_EQ(periodic(client, counted), "SUCCESS");
    const auto five = framesWithin(reader, 1000ms);
    ASSERT_EQ(countOf(five, 0x124), 5U);
    EXPECT_TRUE(inTurn(first, five.begin(), five.end()));
    EXPECT_EQ(periodic(client, taskRequest(Request::PERIODIC_STOP, p | 6, 9, 0, {})),
              "No such periodic task");
}

// A client that vanishes must not leave frames running on the bench.
TEST_F(OnVcan, TasksEndWithTheirSession) {
    Server server({"vcan0"}, 0);  // the session's end is a debug record
    RawCan reader("vcan0");
    auto client = std::make_unique<Client>(server.port);
    for (uint32_t id : {0x10U, 0x11U})
        ASSERT_EQ(periodic(*client, periodicRequest(Request::PERIODIC_START, client->prefix() | id,
                                                    "vcan0", id, "x", 10000)),
                  "SUCCESS");
    // Numbered ones too: a sequence, and a second task of one identifier.
    ASSERT_EQ(periodic(*client, taskRequest(Request::PERIODIC_START, client->prefix() | 1, 1, 0x10,
                                            {"n1", "n2", "n3"}, 10000)),
              "SUCCESS");
    ASSERT_EQ(periodic(*client, taskRequest(Request::PERIODIC_START, client->prefix() | 2, 2, 0x10,
                                            {"m"}, 10000)),
              "SUCCESS");
    EXPECT_GE(framesWithin(reader, 300ms).size(), 20U);
    const uint32_t sid = client->sid();
    client->resetConnection();
    client.reset();
    // However long a busy machine takes to see the reset: once the session is
    // gone, what was on its way has been sent and nothing follows.
    ASSERT_TRUE(server.process.waitForOutput("Deleted session with sid: " + std::to_string(sid)));
    framesWithin(reader, 300ms);
    EXPECT_TRUE(framesWithin(reader, 700ms).empty());

    // The identifiers are free for the next session.
    Client next(server.port);
    EXPECT_EQ(periodic(next, periodicRequest(Request::PERIODIC_START, next.prefix() | 1, "vcan0",
                                             0x10, "y", 10000)),
              "SUCCESS");
}

TEST_F(OnVcan, PeriodicRequestsOutsideTheLimitsAreRefused) {
    Server server({"vcan0", "vcan1"}, 4);
    Client a(server.port), b(server.port);
    const uint32_t pa = a.prefix(), pb = b.prefix();
    struct Case {
        Client* client;
        VelkorMessage request;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {&a, periodicRequest(Request::PERIODIC_START, pa | 1, "vcan0", 0x1, "", 999),
         "Period below 1000 us"},
        {&a, periodicRequest(Request::PERIODIC_START, pa | 2, "can9", 0x1, "", 10000),
         "Unknown interface"},
        {&a, periodicRequest(Request::PERIODIC_START, pa | 3, "", 0x1, "", 10000),
         "No ifname provided"},
        {&a, periodicRequest(Request::PERIODIC_START, pa | 4, "vcan0", 0x800, "", 10000),
         "Error deserializing CanFrame"},
        {&a, periodicRequest(Request::PERIODIC_START, pa | 5, "vcan0", 0x1, "", 100000), "SUCCESS"},
        {&a, periodicRequest(Request::PERIODIC_START, pa | 6, "vcan0", 0x1, "", 100000),
         "A periodic task for this identifier runs already"},
        {&b, periodicRequest(Request::PERIODIC_START, pb | 1, "vcan0", 0x1, "", 100000),
         "A periodic task for this identifier runs already"},
        {&b, periodicRequest(Request::PERIODIC_MODIFY, pb | 2, "vcan0", 0x1, "z"),
         "No such periodic task"},
        {&b, periodicRequest(Request::PERIODIC_STOP, pb | 3, "vcan0", 0x1, ""),
         "No such periodic task"},
        // The same identifier on another interface is another task.
        {&b, periodicRequest(Request::PERIODIC_START, pb | 4, "vcan1", 0x1, "", 100000), "SUCCESS"},
        // Numbered tasks: their own names, whatever their identifiers. (Frames
        // of identifier 0 without data take 2 bytes: 256 of them fit a request.)
        {&b, taskRequest(Request::PERIODIC_START, pb | 5, 1, 0x1, {"z"}, 100000), "SUCCESS"},
        {&a, taskRequest(Request::PERIODIC_START, pa | 7, 1, 0x1, {"y"}, 100000), "SUCCESS"},
        {&b, taskRequest(Request::PERIODIC_MODIFY, pb | 6, 2, 0x1, {"z"}), "No such periodic task"},
        {&b, taskRequest(Request::PERIODIC_STOP, pb | 7, 2, 0x1, {}), "No such periodic task"},
        {&b, taskRequest(Request::PERIODIC_START, pb | 8, 0, 0x1, {"z", "z"}, 100000),
         "A sequence of frames needs a taskID"},
        {&b, withFrame(taskRequest(Request::PERIODIC_START, pb | 9, 2, 0x1, {"z"}, 100000)),
         "Give canFrame or frames, not both"},
        {&b,
         taskRequest(Request::PERIODIC_START, pb | 11, 2, 0, std::vector<std::string>(257),
                     100000),
         "Too many frames: at most 256 per task"},
        {&b,
         taskRequest(Request::PERIODIC_START, pb | 12, 2, 0, std::vector<std::string>(256),
                     100000),
         "SUCCESS"},
        {&b, withFdFrame(taskRequest(Request::PERIODIC_START, pb | 13, 3, 0x1, {"z"}, 100000)),
         "The frames of a task must all be classic or all CAN FD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.DebugString());
        EXPECT_EQ(periodic(*c.client, c.request), c.answer);
    }
    // Sixteen tasks a session, of either form, the two above included.
    for (uint32_t id = 0x100; id < 0x10E; ++id)
        ASSERT_EQ(
            periodic(a, periodicRequest(Request::PERIODIC_START, pa | id, "vcan0", id, "", 100000)),
            "SUCCESS");
    EXPECT_EQ(periodic(a, periodicRequest(Request::PERIODIC_START, pa | 0x200, "vcan0", 0x200, "",
                                          100000)),
              "Too many periodic tasks: at most 16 per session");
    EXPECT_EQ(periodic(a, taskRequest(Request::PERIODIC_START, pa | 0x201, 2, 0x1, {"y"}, 100000)),
              "Too many periodic tasks: at most 16 per session");
    // Starting a running task again starts it afresh: no seventeenth task.
    EXPECT_EQ(periodic(a, taskRequest(Request::PERIODIC_START, pa | 0x202, 1, 0x1, {"x"}, 100000)),
              "SUCCESS");
}

// The kernel's timer runs on while the interface is down (the frames of that
// time are lost) and the task sends again once it is up.
TEST_F(OnVcan, APeriodicTaskGoesOnAfterItsInterfaceComesBack) {
    Server server({"vcan0"}, 4);
    Client client(server.port);
    RawCan reader("vcan0");
    ASSERT_EQ(periodic(client, periodicRequest(Request::PERIODIC_START, client.prefix() | 1,
                                               "vcan0", 0x42, "u", 20000)),
              "SUCCESS");
    EXPECT_GE(framesWithin(reader, 300ms).size(), 3U);
    ipLink("vcan0", "down");
    // Empties the reader and lets the link stay down for half a second, so that frames counted
    // later were sent after the interface came back.
    framesWithin(reader, 500ms);
    ipLink("vcan0", "up");
    // About 50 frames fit into a second at 20 ms. Asking for 10 leaves time for the server to
    // reconnect first.
    EXPECT_GE(countOf(framesWithin(reader, 1000ms), 0x42), 10U);
    // The stop succeeds only if the server still holds the task for this session, so the link
    // change has not ended it.
    EXPECT_EQ(periodic(client, periodicRequest(Request::PERIODIC_STOP, client.prefix() | 2, "vcan0",
                                               0x42, "")),
              "SUCCESS");
}
