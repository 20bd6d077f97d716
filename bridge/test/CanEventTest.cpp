#include <gtest/gtest.h>

#include "CanEvent.hpp"

TEST(CanEvent, InterfaceEventText) {
    CanEvent connected("can0", IF_CONNECTED);
    EXPECT_FALSE(connected.canFrame);
    EXPECT_EQ(connected.toString(), "[ {ID: 0 ERR: 0sent: 0 } IF_CONNECTED @ can0 ]: ");
    CanEvent lost("vcan1", IF_DISCONNECTED);
    EXPECT_EQ(lost.toString(), "[ {ID: 0 ERR: 0sent: 0 } IF_DISCONNECTED @ vcan1 ]: ");
}

TEST(CanEvent, TransmitEventText) {
    CanFrame frame;
    const uint8_t payload[] = {0x11, 0x22};
    frame.copyData(payload, 2);
    CanEvent confirmation("can0", FRAME_TX, frame);
    confirmation.id = 5;
    confirmation.sent = true;
    EXPECT_EQ(confirmation.toString(),
              "[ {ID: 5 ERR: 0sent: 1 } FRAME_TX @ can0 ]: CAN frame: { SFF }[ 02 ] :[11, 22]");

    CanEvent failed("can0", FRAME_TX, CanFrame());
    failed.id = -3;
    failed.err = 100;
    EXPECT_EQ(failed.toString(),
              "[ {ID: -3 ERR: 100sent: 0 } FRAME_TX @ can0 ]: CAN frame: { SFF }[ 00 ] :[]");

    const CanEvent request = CanEvent::transmitRequest("can1", frame, 65537);
    EXPECT_EQ(request.toString(),
              "[ {ID: 65537 ERR: 0sent: 0 } FRAME_TX @ can1 ]: CAN frame: { SFF }[ 02 ] :[11, 22]");
}

TEST(CanEvent, ReceiveAndUnknownKinds) {
    CanFrame fd;
    fd.isCanFd = true;
    CanEvent rx("can1", FRAME_RX, fd);
    EXPECT_EQ(rx.toString(),
              "[ {ID: 0 ERR: 0sent: 0 } FRAME_RX @ can1 ]: CANFD frame: { SFF }[ 00 ] :[]");

    CanEvent odd("can0", static_cast<CanEventType>(7));
    EXPECT_EQ(odd.toString(), "[ {ID: 0 ERR: 0sent: 0 } ");
}
