#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CanFrame.hpp"

enum CanEventType : unsigned int {
    IF_CONNECTED = 0,
    IF_DISCONNECTED = 1,
    FRAME_TX = 2,
    FRAME_RX = 3,
};

// The record passed by reference between the CAN side and the network side.
// It lives only for the synchronous call chain that raised it and owns its frame.
class CanEvent {
  public:
    std::string ifName;
    CanEventType eventType;
    std::unique_ptr<CanFrame> canFrame;  // null for the interface events
    int32_t id = 0;                      // FRAME_TX: the callback (request) id
    bool sent = false;                   // FRAME_TX: false = request, true = confirmation
    int32_t err = 0;                     // FRAME_TX confirmation: the write's errno, 0 = sent

    CanEvent(std::string _ifName, CanEventType _eventType);
    CanEvent(const CanEvent&) = delete;
    CanEvent& operator=(const CanEvent&) = delete;
    ~CanEvent() = default;

    std::string toString() const;
};
