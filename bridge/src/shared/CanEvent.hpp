#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "CanFrame.hpp"

// The kinds of event as the log's text form numbers and names them.
enum CanEventType : unsigned int {
    IF_CONNECTED = 0,
    IF_DISCONNECTED = 1,
    FRAME_TX = 2,
    FRAME_RX = 3,
};

// The interface came up (its socket is bound and the interface is up).
struct InterfaceConnected {};
// Reading from the interface failed; the device reconnects.
struct InterfaceDisconnected {};
// A frame read from the interface.
struct FrameReceived {
    CanFrame frame;
    // When the kernel received the frame, in nanoseconds since the Unix
    // epoch; 0 when the device did not ask for receive times.
    uint64_t rxTimestampNs = 0;
};
// A transmission has finished: written (err 0), or failed with the errno in
// err. The frame is the one the request asked for, id its request id.
struct TransmitConfirmed {
    CanFrame frame;
    int32_t id = 0;
    int32_t err = 0;
    // Confirmed by the controller's echo: when the echo was received (the
    // frame was on the bus), on the terms of FrameReceived; otherwise 0.
    uint64_t rxTimestampNs = 0;
};

// What a CAN interface reports upward: one of a closed set of happenings on
// one interface. A plain value that lives for the call that reports it; its
// text form is what the log shows of it.
class CanEvent {
  public:
    using Happening =
        std::variant<InterfaceConnected, InterfaceDisconnected, TransmitConfirmed, FrameReceived>;

    std::string ifName;
    Happening what;

    CanEvent(std::string _ifName, Happening _what)
        : ifName(std::move(_ifName)), what(std::move(_what)) {}

    CanEventType eventType() const;
    std::string toString() const;
};

// A client's request to transmit frame as the log has always shown it on its
// way down: an unsent FRAME_TX event under the request id.
std::string transmitRequestText(const std::string& ifName, const CanFrame& frame,
                                int32_t requestId);
