// TransmitControl's rules in process, on a local datagram socket pair in
// place of a CAN socket: the pair's receive queue (a handful of datagrams)
// stands for the controller's transmit queue, refusing writes with EAGAIN
// while full, and the test reads from the other end to make room.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "TransmitControl.hpp"
#include "VelkorLog.hpp"
#include "gtest/gtest.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
    int cbid;
    int error;
    uint64_t busTimeNs;
};

Transmission transmissionOf(int cbid) {
    CanFrame frame;
    frame.canID = static_cast<uint32_t>(cbid) & CAN_SFF_MASK;
    const uint8_t payload[] = {static_cast<uint8_t>(cbid), static_cast<uint8_t>(cbid >> 8)};
    frame.copyData(payload, sizeof payload);
    return {frame.asStruct(), frame, cbid};
}

class TransmitControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        consoleLogLevel = 3;  // warnings and above: each test writes thousands of frames
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
    }
    void TearDown() override {
        control.reset();
        ::close(pair[0]);
        ::close(pair[1]);
    }

    void start(TransmitOptions options) {
        control = std::make_unique<TransmitControl>(
            "vt0", io, options, [this] { return pair[0]; }, [this](int) { return carries; },
            [this](const Transmission& t, int error, uint64_t busTimeNs) {
                EXPECT_FALSE(insideTransmit) << "confirmed inside transmit()";
                outcomes.push_back({t.cbid, error, busTimeNs});
            });
    }
    void transmit(int cbid) {
        insideTransmit = true;
        control->transmit(std::make_unique<Transmission>(transmissionOf(cbid)));
        insideTransmit = false;
    }
    // Sends until the pair's queue is full and frames wait; their number.
    int fillQueueAndWait(int waiting) {
        int sent = 0;
        while (control->waitingCount() < static_cast<std::size_t>(waiting)) transmit(++sent);
        return sent;
    }
    // The frames the peer end has received, as their callback ids.
    std::vector<int> drainPeer() {
        std::vector<int> ids;
        canfd_frame frame;
        while (::recv(pair[1], &frame, sizeof frame, 0) > 0)
            ids.push_back(frame.data[0] | (frame.data[1] << 8));
        return ids;
    }
    // Bounds a wait for outcomes, never a duration that is asserted.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + 30s;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            if (io.stopped()) io.restart();
            io.run_one_for(10ms);
        }
        return true;
    }

    int pair[2] = {-1, -1};
    boost::asio::io_context io;
    std::unique_ptr<TransmitControl> control;
    std::vector<Outcome> outcomes;
    bool carries = true;
    bool insideTransmit = false;
};

std::vector<int> idsOf(const std::vector<Outcome>& outcomes) {
    std::vector<int> ids;
    for (const auto& o : outcomes) ids.push_back(o.cbid);
    return ids;
}

std::vector<int> upTo(int n) {
    std::vector<int> ids;
    for (int i = 1; i <= n; ++i) ids.push_back(i);
    return ids;
}

// Frames refused for a full queue wait and go out behind the ones before
// them, each confirmed once, in request order, as the peer makes room.
TEST_F(TransmitControlTest, RefusedFramesWaitAndLeaveInRequestOrder) {
    start({.queueWait = 60s});
    const int sent = fillQueueAndWait(40);
    for (int more = 0; more < 10; ++more) transmit(sent + 1 + more);
    const int total = sent + 10;

    std::vector<int> onTheWire;
    ASSERT_TRUE(runUntil([&] {
        for (int id : drainPeer()) onTheWire.push_back(id);
        return outcomes.size() == static_cast<std::size_t>(total);
    }));
    for (int id : drainPeer()) onTheWire.push_back(id);
    EXPECT_EQ(onTheWire, upTo(total));
    EXPECT_EQ(idsOf(outcomes), upTo(total));
    for (const auto& o : outcomes) EXPECT_EQ(o.error, 0) << o.cbid;
    EXPECT_EQ(control->waitingCount(), 0U);
}

// Without a wait a refused frame fails at once with the error the socket
// gave (a CAN socket: ENOBUFS; this pair: EAGAIN), and nothing waits.
TEST_F(TransmitControlTest, WithoutAWaitAFullQueueFailsTheFrame) {
    start({.busConfirmWait = 60s});  // active, but no queue wait
    int sent = 0;
    while (outcomes.empty() || outcomes.back().error == 0) {
        transmit(++sent);
        io.poll();
        ASSERT_LT(sent, 10000) << "the queue never filled";
    }
    EXPECT_EQ(outcomes.back().error, EAGAIN);
    EXPECT_EQ(outcomes.back().cbid, sent);
    EXPECT_EQ(control->waitingCount(), 0U);
}

// At most maxWaitingFrames wait; a frame beyond them fails with ENOBUFS at
// once while those keep their places.
TEST_F(TransmitControlTest, WaitingFramesAreBounded) {
    start({.queueWait = 60s});
    const int sent = fillQueueAndWait(static_cast<int>(TransmitControl::maxWaitingFrames));
    const std::size_t written = static_cast<std::size_t>(sent) - control->waitingCount();
    transmit(sent + 1);
    transmit(sent + 2);
    ASSERT_TRUE(runUntil([&] { return outcomes.size() == written + 2; }));
    for (std::size_t i = 0; i < written; ++i) EXPECT_EQ(outcomes[i].error, 0);
    EXPECT_EQ(outcomes[written].cbid, sent + 1);
    EXPECT_EQ(outcomes[written].error, ENOBUFS);
    EXPECT_EQ(outcomes[written + 1].cbid, sent + 2);
    EXPECT_EQ(outcomes[written + 1].error, ENOBUFS);
    EXPECT_EQ(control->waitingCount(), TransmitControl::maxWaitingFrames);
}

// A link without a carrier (bus-off) takes nothing: what waits fails with
// ENETDOWN, in request order, and is never written after.
TEST_F(TransmitControlTest, WaitingFramesFailWhenTheLinkLosesItsCarrier) {
    start({.queueWait = 60s});
    const int sent = fillQueueAndWait(20);
    const std::size_t written = static_cast<std::size_t>(sent) - control->waitingCount();
    ASSERT_TRUE(runUntil([&] { return outcomes.size() == written; }));
    carries = false;
    ASSERT_TRUE(runUntil([&] { return outcomes.size() == static_cast<std::size_t>(sent); }));
    EXPECT_EQ(idsOf(outcomes), upTo(sent));
    for (std::size_t i = written; i < outcomes.size(); ++i)
        EXPECT_EQ(outcomes[i].error, ENETDOWN) << outcomes[i].cbid;
    EXPECT_EQ(drainPeer(), upTo(static_cast<int>(written)));
}

// The interface has gone (the device's read failed): frames written but
// unconfirmed fail first, then the waiting ones, all with the error given.
TEST_F(TransmitControlTest, FailAllEndsWrittenThenWaitingFrames) {
    start({.queueWait = 60s, .busConfirmWait = 60s});
    const int sent = fillQueueAndWait(5);
    control->failAll(ENETDOWN);
    ASSERT_TRUE(runUntil([&] { return outcomes.size() == static_cast<std::size_t>(sent); }));
    EXPECT_EQ(idsOf(outcomes), upTo(sent));
    for (const auto& o : outcomes) EXPECT_EQ(o.error, ENETDOWN) << o.cbid;
    EXPECT_EQ(control->waitingCount(), 0U);
}

// A frame whose wait for room is over fails with ENOBUFS, as it would have
// without waiting; nothing of it is written.
TEST_F(TransmitControlTest, AFrameWhoseWaitIsOverFails) {
    start({.queueWait = 20ms});
    const int sent = fillQueueAndWait(3);
    const std::size_t written = static_cast<std::size_t>(sent) - control->waitingCount();
    ASSERT_TRUE(runUntil([&] { return outcomes.size() == static_cast<std::size_t>(sent); }));
    EXPECT_EQ(idsOf(outcomes), upTo(sent));
    for (std::size_t i = written; i < outcomes.size(); ++i)
        EXPECT_EQ(outcomes[i].error, ENOBUFS) << outcomes[i].cbid;
    EXPECT_EQ(drainPeer(), upTo(static_cast<int>(written)));
}

// Confirmed on the bus: a written frame waits for its echo, which confirms
// it with the echo's time; without an echo it fails with ETIMEDOUT, and its
// late echo does not confirm a later frame of the same content.
TEST_F(TransmitControlTest, BusConfirmationTakesTheEchoOrTimesOut) {
    start({.busConfirmWait = 20ms});
    const Transmission first = transmissionOf(1);
    transmit(1);
    io.poll();
    EXPECT_TRUE(outcomes.empty()) << "confirmed before its echo";
    control->onEcho(first.kernelFrame, CAN_MTU, 4242);
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_EQ(outcomes[0].cbid, 1);
    EXPECT_EQ(outcomes[0].error, 0);
    EXPECT_EQ(outcomes[0].busTimeNs, 4242U);

    transmit(2);
    ASSERT_TRUE(runUntil([&] { return outcomes.size() == 2; }));
    EXPECT_EQ(outcomes[1].cbid, 2);
    EXPECT_EQ(outcomes[1].error, ETIMEDOUT);

    // Frame 2's content again, under another id: the first echo that comes
    // is the late one of the frame that timed out.
    Transmission again = transmissionOf(2);
    again.cbid = 3;
    control->transmit(std::make_unique<Transmission>(again));
    control->onEcho(again.kernelFrame, CAN_MTU, 1);
    EXPECT_EQ(outcomes.size(), 2U);
    control->onEcho(again.kernelFrame, CAN_MTU, 2);
    ASSERT_EQ(outcomes.size(), 3U);
    EXPECT_EQ(outcomes[2].cbid, 3);
    EXPECT_EQ(outcomes[2].error, 0);
    EXPECT_EQ(outcomes[2].busTimeNs, 2U);
}

}  // namespace
