#pragma once

#include <linux/can.h>

#include <cerrno>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BusHealth.hpp"
#include "CanClaim.hpp"
#include "CanFrame.hpp"
#include "IsoTp.hpp"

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

// Frames that one periodic task sends in turn at the most: what the kernel's
// broadcast manager takes for one task.
inline constexpr std::size_t maxPeriodicFrames = 256;

// A periodic task's name: its owner (a session id) and the task number the
// owner chose; number 0 is the first form of the protocol, where a task is
// named by its frame's identifier (canid_t with CAN_EFF_FLAG where extended).
struct PeriodicTaskName {
    uint32_t owner = 0;
    uint32_t number = 0;
    canid_t identifier = 0;

    auto operator<=>(const PeriodicTaskName&) const = default;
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
    // Periodic frames sent by the kernel on an interface, one after the other
    // at the period, each task kept under its name for its owner. 0 or an
    // error number: EEXIST when a task of number 0 with that identifier runs
    // on the interface already (whoever owns it), ENOENT when the owner runs
    // no task of that name there, ENODEV for an interface that is not managed.
    // Starting a numbered task that runs starts it afresh.
    virtual int startPeriodic(const std::string& ifName, const PeriodicTaskName& name,
                              const std::vector<CanFrame>& frames,
                              const PeriodicTiming& timing) = 0;
    virtual int modifyPeriodic(const std::string& ifName, const PeriodicTaskName& name,
                               const std::vector<CanFrame>& frames) = 0;
    virtual int stopPeriodic(const std::string& ifName, const PeriodicTaskName& name) = 0;
    virtual bool runsPeriodic(const std::string& ifName, const PeriodicTaskName& name) const = 0;
    virtual std::size_t periodicTasksOf(uint32_t owner) const = 0;
    virtual void stopPeriodicTasksOf(uint32_t owner) = 0;
    // An ISO-TP channel on ifName, reporting to listener (which outlives it)
    // as channel channelId.
    virtual IsoTpOpened openIsoTp(const std::string& /*ifName*/, const IsoTpSettings& /*settings*/,
                                  uint32_t /*channelId*/, IsoTpListener& /*listener*/) {
        return {nullptr, EPROTONOSUPPORT, "open"};
    }
    // The health of ifName as its driver reports it now; nothing for a name
    // that is not managed or when the kernel could not be asked.
    virtual std::optional<BusHealthFigures> readHealth(const std::string& ifName) = 0;
    // report gets the health of ifName every interval (0: never) and at once
    // on each change of the controller's state, for as long as the returned
    // claim is held; an empty claim for a name that is not managed.
    virtual CanClaim watchHealth(const std::string& ifName, std::chrono::milliseconds interval,
                                 HealthCallback report) = 0;
    // Every periodic task of owner, whatever it was started with, ends when
    // the returned handle goes.
    CanClaim holdPeriodicTasks(uint32_t owner) {
        return CanClaim([this, owner] { stopPeriodicTasksOf(owner); });
    }

  protected:
    ~CanInterfaces() = default;
};
