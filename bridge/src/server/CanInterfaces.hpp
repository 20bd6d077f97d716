#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CanFrame.hpp"

// The CAN side as a client session uses it: which interfaces there are, and
// a frame to put on one of them.
class CanInterfaces {
  public:
    // Managed interface names in ascending byte-wise order, connected or not.
    virtual std::vector<std::string> getIfList() const = 0;
    // Starts the transmission of frame on ifName; its outcome comes later as
    // a FRAME_TX event with id = requestId. False (nothing sent, nothing will
    // be confirmed) when no interface of that name is managed. The frame must
    // fit its kind and format (see CanFrame::asStruct).
    virtual bool transmit(const std::string& ifName, const CanFrame& frame, int32_t requestId) = 0;

  protected:
    ~CanInterfaces() = default;
};
