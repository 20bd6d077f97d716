#include "PeriodicSender.hpp"

#include <linux/can/bcm.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "VelkorLog.hpp"

namespace {

using boost::system::error_code;

bcm_timeval toTimeval(std::chrono::microseconds interval) {
    bcm_timeval value{};
    value.tv_sec = static_cast<long>(interval.count() / 1'000'000);
    value.tv_usec = static_cast<long>(interval.count() % 1'000'000);
    return value;
}

}  // namespace

PeriodicSender::PeriodicSender(std::string name, boost::asio::io_context& ioContext)
    : ifName(std::move(name)), bcm(ioContext), aliveToken(std::make_shared<int>(0)) {}

PeriodicSender::~PeriodicSender() {
    aliveToken.reset();
    closeSocket();
}

void PeriodicSender::closeSocket() {
    error_code ignored;
    bcm.close(ignored);
}

int PeriodicSender::open() {
    const int fd = ::socket(PF_CAN, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_BCM);
    if (fd < 0) return errno;
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(::if_nametoindex(ifName.c_str()));
    if (address.can_ifindex == 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        const int error = address.can_ifindex == 0 ? ENODEV : errno;
        ::close(fd);
        return error;
    }
    error_code ec;
    bcm.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return ec.value();
    }
    readNotifications();
    return 0;
}

int PeriodicSender::setUp(canid_t operationId, uint32_t opcode, uint32_t flags,
                          const std::vector<CanFrame>& frames, const PeriodicTiming& timing) {
    if (!bcm.is_open())
        if (const int error = open()) return error;
    const bool fd = frames.front().isCanFd;
    bcm_msg_head head{};
    head.opcode = opcode;
    head.flags = flags | (fd ? CAN_FD_FRAME : 0);
    head.count = timing.count;
    // The first `count` frames follow ival1, the rest ival2 (none when 0).
    if (timing.count > 0)
        head.ival1 = toTimeval(timing.period);
    else
        head.ival2 = toTimeval(timing.period);
    // The frames keep their own identifiers (no TX_CP_CAN_ID): the head's
    // can_id only names the operation.
    head.can_id = operationId;
    head.nframes = static_cast<uint32_t>(frames.size());
    const std::size_t frameSize = fd ? sizeof(canfd_frame) : sizeof(can_frame);
    std::vector<unsigned char> message(sizeof head + frames.size() * frameSize);
    std::memcpy(message.data(), &head, sizeof head);
    unsigned char* next = message.data() + sizeof head;
    for (const CanFrame& frame : frames) {
        const canfd_frame kernelFrame = frame.asStruct();
        std::memcpy(next, &kernelFrame, frameSize);
        next += frameSize;
    }
    if (::write(bcm.native_handle(), message.data(), message.size()) !=
        static_cast<ssize_t>(message.size()))
        return errno != 0 ? errno : EIO;
    return 0;
}

int PeriodicSender::start(const PeriodicTaskName& name, const std::vector<CanFrame>& frames,
                          const PeriodicTiming& timing) {
    if (name.number == 0 && runsLegacy(name.identifier)) return EEXIST;
    const auto running = tasks.find(name);
    if (running == tasks.end()) return launch(name, freeOperationId(), frames, timing);
    const canid_t operationId = running->second.operationId;
    endTask(running);
    return launch(name, operationId, frames, timing);
}

int PeriodicSender::launch(const PeriodicTaskName& name, canid_t operationId,
                           const std::vector<CanFrame>& frames, const PeriodicTiming& timing) {
    // A single frame: nothing to repeat, nothing to keep.
    if (timing.count == 1) return setUp(operationId, TX_SEND, 0, {frames.front()}, {});
    // Starting the timer sends the first frame at once, and it counts as one
    // of `count`; the timer sends the rest at the period.
    uint32_t flags = SETTIMER | STARTTIMER;
    // Told when the last one has gone, to forget the task.
    if (timing.count > 0) flags |= TX_COUNTEVT;
    if (const int error = setUp(operationId, TX_SETUP, flags, frames, timing)) return error;
    tasks.emplace(name, Task{operationId, frames.front().isCanFd, frames.size(), timing});
    VELKOR_LOG(debug) << "Periodic task started on " << ifName << ": " << frames.front().toString()
                      << (frames.size() > 1
                              ? " and " + std::to_string(frames.size() - 1) + " more frames in turn"
                              : std::string())
                      << " every " << timing.period.count() << " us";
    return 0;
}

int PeriodicSender::modify(const PeriodicTaskName& name, const std::vector<CanFrame>& frames) {
    const auto task = tasks.find(name);
    if (task == tasks.end()) return ENOENT;
    const Task running = task->second;
    if (frames.size() == running.frames && frames.front().isCanFd == running.fd) {
        // Without SETTIMER and STARTTIMER the kernel only replaces the frames
        // (the next one sent is the one whose turn it is): the timer runs on,
        // so no period is skipped or doubled. The head's flags replace the
        // task's, so the count's end is asked for again.
        const uint32_t flags = running.timing.count > 0 ? TX_COUNTEVT : 0;
        return setUp(running.operationId, TX_SETUP, flags, frames, {});
    }
    // The kernel takes no more frames than a task has, and its kind decides
    // the frames' size: a new sequence of another shape is a new start.
    endTask(task);
    return launch(name, running.operationId, frames, running.timing);
}

int PeriodicSender::stop(const PeriodicTaskName& name) {
    const auto task = tasks.find(name);
    if (task == tasks.end()) return ENOENT;
    const int error = remove(task->second);
    tasks.erase(task);
    return error;
}

void PeriodicSender::stopAllOf(uint32_t owner) {
    for (auto task = tasks.begin(); task != tasks.end();)
        task = task->first.owner == owner ? endTask(task) : std::next(task);
}

std::size_t PeriodicSender::countOf(uint32_t owner) const {
    return static_cast<std::size_t>(
        std::count_if(tasks.begin(), tasks.end(),
                      [owner](const auto& task) { return task.first.owner == owner; }));
}

PeriodicSender::Tasks::iterator PeriodicSender::endTask(Tasks::iterator task) {
    remove(task->second);
    return tasks.erase(task);
}

bool PeriodicSender::runsLegacy(canid_t identifier) const {
    return std::any_of(tasks.begin(), tasks.end(), [identifier](const auto& task) {
        return task.first.number == 0 && task.first.identifier == identifier;
    });
}

canid_t PeriodicSender::freeOperationId() {
    const auto inUse = [this](canid_t id) {
        return std::any_of(tasks.begin(), tasks.end(),
                           [id](const auto& task) { return task.second.operationId == id; });
    };
    while (nextOperationId == 0 || inUse(nextOperationId)) ++nextOperationId;
    return nextOperationId++;
}

int PeriodicSender::remove(const Task& task) {
    bcm_msg_head head{};
    head.opcode = TX_DELETE;
    head.flags = task.fd ? CAN_FD_FRAME : 0;
    head.can_id = task.operationId;
    if (::write(bcm.native_handle(), &head, sizeof head) != static_cast<ssize_t>(sizeof head)) {
        // Taken before the record: building and writing it may change errno.
        const int error = errno;
        VELKOR_LOG(error) << "[ error @ " << ifName << "]: cannot end the periodic task "
                          << task.operationId << ": " << std::strerror(error);
        return error;
    }
    return 0;
}

void PeriodicSender::readNotifications() {
    bcm.async_wait(boost::asio::posix::descriptor_base::wait_read,
                   [this, alive = std::weak_ptr<void>(aliveToken)](const error_code& ec) {
                       if (alive.expired() || ec) return;
                       const ssize_t n =
                           ::read(bcm.native_handle(), notification, sizeof notification);
                       if (n >= static_cast<ssize_t>(sizeof(bcm_msg_head))) {
                           handleNotification();
                       } else if (n < 0 && errno == ENODEV) {
                           // The interface is gone, and with it every task
                           // of this socket; a new one is opened for the next.
                           VELKOR_LOG(warning) << "[ " << ifName << " ]: interface removed, "
                                               << tasks.size() << " periodic tasks ended";
                           tasks.clear();
                           closeSocket();
                           return;
                       }
                       // Other errors (ENETDOWN while the interface is down)
                       // are the socket's notes; its tasks go on.
                       readNotifications();
                   });
}

void PeriodicSender::handleNotification() {
    bcm_msg_head head;
    std::memcpy(&head, notification, sizeof head);
    if (head.opcode != TX_EXPIRED) return;
    const canid_t operationId = head.can_id;
    const auto task = std::find_if(tasks.begin(), tasks.end(), [operationId](const auto& entry) {
        return entry.second.operationId == operationId;
    });
    if (task != tasks.end()) endTask(task);
}
