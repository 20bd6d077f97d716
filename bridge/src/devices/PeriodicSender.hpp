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
#include <vector>

#include "CanFrame.hpp"
#include "CanInterfaces.hpp"

// The periodic frames of one interface, sent by the kernel's broadcast
// manager (one CAN_BCM socket, opened with the first task): the kernel's
// timer keeps the period, not the event loop. A task sends its frames one
// after the other, one a period. Tasks are kept under their names
// (PeriodicTaskName); the kernel knows each by a number of the socket's own
// (the operation's can_id, which the frames do not carry), so tasks of one
// identifier run side by side. Results are 0 or an error number.
class PeriodicSender {
  public:
    // The broadcast manager's limit of frames in one task (MAX_NFRAMES).
    static constexpr std::size_t maxFrames = maxPeriodicFrames;

    PeriodicSender(std::string ifName, boost::asio::io_context& ioContext);
    PeriodicSender(const PeriodicSender&) = delete;
    PeriodicSender& operator=(const PeriodicSender&) = delete;
    // Closing the socket ends every task at once.
    ~PeriodicSender();

    // EEXIST when a task of number 0 with this identifier runs already; a
    // numbered task that runs is ended and started afresh. The frames (1 to
    // maxFrames) are all classic or all CAN FD.
    int start(const PeriodicTaskName& name, const std::vector<CanFrame>& frames,
              const PeriodicTiming& timing);
    // New frames for a running task. As many as it has, of its kind: they
    // take the old ones' places from the next period on, the timer running
    // on. Otherwise the task starts afresh with them (its timing as started).
    // ENOENT when there is no such task.
    int modify(const PeriodicTaskName& name, const std::vector<CanFrame>& frames);
    // ENOENT when there is no such task.
    int stop(const PeriodicTaskName& name);
    void stopAllOf(uint32_t owner);
    bool runs(const PeriodicTaskName& name) const { return tasks.contains(name); }
    std::size_t countOf(uint32_t owner) const;

  private:
    struct Task {
        canid_t operationId;
        bool fd;
        std::size_t frames;
        PeriodicTiming timing;
    };
    using Tasks = std::map<PeriodicTaskName, Task>;

    int open();
    int launch(const PeriodicTaskName& name, canid_t operationId,
               const std::vector<CanFrame>& frames, const PeriodicTiming& timing);
    int setUp(canid_t operationId, uint32_t opcode, uint32_t flags,
              const std::vector<CanFrame>& frames, const PeriodicTiming& timing);
    int remove(const Task& task);
    Tasks::iterator endTask(Tasks::iterator task);
    canid_t freeOperationId();
    bool runsLegacy(canid_t identifier) const;
    void readNotifications();
    void handleNotification();
    void closeSocket();

    std::string ifName;
    boost::asio::posix::stream_descriptor bcm;
    Tasks tasks;
    // The operation number the next task is given, if it is free.
    canid_t nextOperationId = 1;
    // Room for one notification of the broadcast manager: its head and a frame.
    alignas(8) unsigned char notification[sizeof(bcm_msg_head) + sizeof(canfd_frame)]{};
    // Expires with the sender; handlers check it before touching it.
    std::shared_ptr<void> aliveToken;
};
