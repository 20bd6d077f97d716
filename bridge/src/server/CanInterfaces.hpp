#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CanFrame.hpp"

// What a subscriber needs of an interface beyond its plain frames.
struct ReceptionNeeds {
    bool receiveTimes = false;
    // Error classes (CAN_ERR_* bits) whose error frames are wanted; 0: none.
    uint32_t errorClasses = 0;

    bool operator==(const ReceptionNeeds&) const = default;
};

// The CAN side as a client session uses it: which interfaces there are, a
// frame to put on one of them, and what the session's subscriptions need of
// them.
class CanInterfaces {
  public:
    // Managed interface names in ascending byte-wise order, connected or not.
    virtual std::vector<std::string> getIfList() const = 0;
    // Starts the transmission of frame on ifName; its outcome comes later as
    // a FRAME_TX event with id = requestId. False (nothing sent, nothing will
    // be confirmed) when no interface of that name is managed. The frame must
    // fit its kind and format (see CanFrame::asStruct).
    virtual bool transmit(const std::string& ifName, const CanFrame& frame, int32_t requestId) = 0;
    // A subscriber starts or stops needing receive times or error frames of
    // ifName; every add is matched by one remove of the same needs. An
    // interface delivers what at least one subscriber needs. Names that are
    // not managed are ignored.
    virtual void addReceptionNeeds(const std::string& ifName, const ReceptionNeeds& needs) = 0;
    virtual void removeReceptionNeeds(const std::string& ifName, const ReceptionNeeds& needs) = 0;

  protected:
    ~CanInterfaces() = default;
};
