#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CanFrame.hpp"

enum CanEventType : unsigned int {
    IF_CONNECTED = 0,
    IF_DISCONNECTED = 1,
    FRAME_TX = 2,
    FRAME_RX = 3,
};

// What a CAN interface reports upward: it came up or went away, a frame was
// received, or a transmission has finished. A plain value; its text form is
// what the log shows of it.
class CanEvent {
  public:
    std::string ifName;
    CanEventType eventType;
    std::optional<CanFrame> canFrame;  // FRAME_TX and FRAME_RX only
    int32_t id = 0;                    // FRAME_TX: the callback (request) id
    // FRAME_TX: false for a transmit request (as the log shows it on its way
    // down), true for the confirmation of a finished write.
    bool sent = false;
    int32_t err = 0;  // FRAME_TX confirmation: the write's errno, 0 = sent
    // FRAME_RX: when the kernel received the frame, in nanoseconds since the
    // Unix epoch; 0 when the device did not ask for receive times. FRAME_TX
    // confirmed by the controller's echo: when the echo was received (the
    // frame was on the bus), on the same terms; otherwise 0.
    uint64_t rxTimestampNs = 0;

    CanEvent(std::string _ifName, CanEventType _eventType);
    CanEvent(std::string _ifName, CanEventType _eventType, const CanFrame& frame);
    // A client's request to transmit frame, as the log shows it: FRAME_TX,
    // not yet sent, under the request id.
    static CanEvent transmitRequest(std::string _ifName, const CanFrame& frame, int32_t requestId);

    std::string toString() const;
};
