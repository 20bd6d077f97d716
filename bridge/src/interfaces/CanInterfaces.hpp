#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CanClaim.hpp"
#include "CanFrame.hpp"

// What a subscriber needs of an interface beyond its plain frames.
struct ReceptionNeeds {
    bool receiveTimes = false;
    // Error classes (CAN_ERR_* bits) whose error frames are wanted; 0: none.
    uint32_t errorClasses = 0;

    bool operator==(const ReceptionNeeds&) const = default;
};

// How the kernel repeats a periodic frame: every `period`, the first at once;
// `count` frames in all, or (count 0) until stopped.
struct PeriodicTiming {
    std::chrono::microseconds period{0};
    uint32_t count = 0;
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
    // A subscriber needs receive times or error frames of ifName for as long
    // as it holds the returned claim. An interface delivers what at least one
    // claim needs. Names that are not managed get an empty claim.
    virtual CanClaim claimReception(const std::string& ifName, const ReceptionNeeds& needs) = 0;
    // Periodic frames sent by the kernel, by interface and frame identifier,
    // each task kept for its owner (a session id). 0 or an error number:
    // EEXIST when the identifier has a task on the interface already, ENOENT
    // when the owner runs no task of that identifier there, ENODEV for an
    // interface that is not managed.
    virtual int startPeriodic(const std::string& ifName, uint32_t owner, const CanFrame& frame,
                              const PeriodicTiming& timing) = 0;
    virtual int modifyPeriodic(const std::string& ifName, uint32_t owner,
                               const CanFrame& frame) = 0;
    virtual int stopPeriodic(const std::string& ifName, uint32_t owner, const CanFrame& frame) = 0;
    virtual std::size_t periodicTasksOf(uint32_t owner) const = 0;
    virtual void stopPeriodicTasksOf(uint32_t owner) = 0;
    // Every periodic task of owner, whatever it was started with, ends when
    // the returned handle goes.
    CanClaim holdPeriodicTasks(uint32_t owner) {
        return CanClaim([this, owner] { stopPeriodicTasksOf(owner); });
    }

  protected:
    ~CanInterfaces() = default;
};
