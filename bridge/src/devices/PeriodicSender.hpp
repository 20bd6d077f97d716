#pragma once

#include <linux/can.h>
#include <linux/can/bcm.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "CanFrame.hpp"
#include "CanInterfaces.hpp"

// The periodic frames of one interface, sent by the kernel's broadcast
// manager (one CAN_BCM socket, opened with the first task): the kernel's
// timer keeps the period, not the event loop. Tasks are named by their
// frame's identifier (with its extended flag) and belong to an owner (a
// session id). Results are 0 or an error number.
class PeriodicSender {
  public:
    PeriodicSender(std::string ifName, boost::asio::io_context& ioContext);
    PeriodicSender(const PeriodicSender&) = delete;
    PeriodicSender& operator=(const PeriodicSender&) = delete;
    // Closing the socket ends every task at once.
    ~PeriodicSender();

    // EEXIST when a task with this identifier runs already.
    int start(uint32_t owner, const CanFrame& frame, const PeriodicTiming& timing);
    // New data (and flags) for a running task of this owner, from its next
    // frame on; ENOENT when there is none.
    int modify(uint32_t owner, const CanFrame& frame);
    // ENOENT when this owner runs no task with the frame's identifier.
    int stop(uint32_t owner, const CanFrame& frame);
    void stopAllOf(uint32_t owner);
    std::size_t countOf(uint32_t owner) const;

  private:
    struct Task {
        uint32_t owner;
        bool fd;
    };

    int open();
    int setUp(uint32_t opcode, uint32_t flags, const CanFrame& frame, const PeriodicTiming& timing);
    int remove(canid_t id, bool fd);
    void readNotifications();
    void handleNotification();
    void closeSocket();

    std::string ifName;
    boost::asio::posix::stream_descriptor bcm;
    // Running tasks by identifier (canid_t with CAN_EFF_FLAG where extended).
    std::map<canid_t, Task> tasks;
    // Room for one notification of the broadcast manager: its head and a frame.
    alignas(8) unsigned char notification[sizeof(bcm_msg_head) + sizeof(canfd_frame)]{};
    // Expires with the sender; handlers check it before touching it.
    std::shared_ptr<void> aliveToken;
};
