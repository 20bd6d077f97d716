#include <gtest/gtest.h>

#include "CanEvent.hpp"

namespace {

CanFrame twoBytes() {
    CanFrame frame;
    const uint8_t payload[] = {0x11, 0x22};
    frame.copyData(payload, 2);
    return frame;
}

}  // namespace

TEST(CanEvent, InterfaceEventText) {
    const CanEvent connected("can0", InterfaceConnected{});
    EXPECT_EQ(connected.eventType(), IF_CONNECTED);
    EXPECT_EQ(connected.toString(), "[ {ID: 0 ERR: 0sent: 0 } IF_CONNECTED @ can0 ]: ");
    const CanEvent lost("vcan1", InterfaceDisconnected{});
    EXPECT_EQ(lost.eventType(), IF_DISCONNECTED);
    EXPECT_EQ(lost.toString(), "[ {ID: 0 ERR: 0sent: 0 } IF_DISCONNECTED @ vcan1 ]: ");
}

TEST(CanEvent, TransmitEventText) {
    const CanEvent confirmation("can0", TransmitConfirmed{twoBytes(), 5, 0, 0});
    EXPECT_EQ(confirmation.eventType(), FRAME_TX);
    EXPECT_EQ(confirmation.toString(),
              "[ {ID: 5 ERR: 0sent: 1 } FRAME_TX @ can0 ]: CAN frame: { SFF }[ 02 ] :[11, 22]");

    const CanEvent failed("can0", TransmitConfirmed{CanFrame(), -3, 100, 0});
    EXPECT_EQ(failed.toString(),
              "[ {ID: -3 ERR: 100sent: 1 } FRAME_TX @ can0 ]: CAN frame: { SFF }[ 00 ] :[]");

    EXPECT_EQ(transmitRequestText("can1", twoBytes(), 65537),
              "[ {ID: 65537 ERR: 0sent: 0 } FRAME_TX @ can1 ]: CAN frame: { SFF }[ 02 ] :[11, 22]");
}

TEST(CanEvent, ReceiveText) {
    CanFrame fd;
    fd.isCanFd = true;
    const CanEvent rx("can1", FrameReceived{fd, 123});
    EXPECT_EQ(rx.eventType(), FRAME_RX);
    // The receive time is the message's, not the log's.
    EXPECT_EQ(rx.toString(),
              "[ {ID: 0 ERR: 0sent: 0 } FRAME_RX @ can1 ]: CANFD frame: { SFF }[ 00 ] :[]");
}
