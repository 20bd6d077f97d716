#include "PeriodicSender.hpp"

#include <linux/can/bcm.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "VelkorLog.hpp"

namespace {

using boost::system::error_code;

canid_t identifierOf(const CanFrame& frame) {
    return frame.isEFFFrame ? (frame.canID | CAN_EFF_FLAG) : frame.canID;
}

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

int PeriodicSender::setUp(uint32_t opcode, uint32_t flags, const CanFrame& frame,
                          const PeriodicTiming& timing) {
    if (!bcm.is_open())
        if (const int error = open()) return error;
    bcm_msg_head head{};
    head.opcode = opcode;
    head.flags = flags | (frame.isCanFd ? CAN_FD_FRAME : 0);
    head.count = timing.count;
    // The first `count` frames follow ival1, the rest ival2 (none when 0).
    if (timing.count > 0)
        head.ival1 = toTimeval(timing.period);
    else
        head.ival2 = toTimeval(timing.period);
    head.can_id = identifierOf(frame);
    head.nframes = 1;
    const canfd_frame kernelFrame = frame.asStruct();
    unsigned char message[sizeof head + sizeof kernelFrame];
    std::memcpy(message, &head, sizeof head);
    std::memcpy(message + sizeof head, &kernelFrame, sizeof kernelFrame);
    const std::size_t length = sizeof head + static_cast<std::size_t>(frame.getStructSize());
    if (::write(bcm.native_handle(), message, length) != static_cast<ssize_t>(length))
        return errno != 0 ? errno : EIO;
    return 0;
}

int PeriodicSender::start(uint32_t owner, const CanFrame& frame, const PeriodicTiming& timing) {
    const canid_t id = identifierOf(frame);
    if (tasks.contains(id)) return EEXIST;
    // Starting the timer sends the first frame at once, and it counts as one
    // of `count`; the timer sends the rest at the period.
    uint32_t flags = SETTIMER | STARTTIMER;
    if (timing.count == 1) {
        // A single frame: nothing to repeat, nothing to keep.
        return setUp(TX_SEND, 0, frame, {});
    }
    // Told when the last one has gone, to forget the task.
    if (timing.count > 0) flags |= TX_COUNTEVT;
    if (const int error = setUp(TX_SETUP, flags, frame, timing)) return error;
    tasks.emplace(id, Task{owner, frame.isCanFd});
    VELKOR_LOG(debug) << "Periodic task started on " << ifName << ": " << frame.toString()
                      << " every " << timing.period.count() << " us";
    return 0;
}

int PeriodicSender::modify(uint32_t owner, const CanFrame& frame) {
    const auto task = tasks.find(identifierOf(frame));
    if (task == tasks.end() || task->second.owner != owner) return ENOENT;
    // Without SETTIMER and STARTTIMER the kernel only replaces the frame: the
    // timer runs on, so no period is skipped or doubled.
    return setUp(TX_SETUP, 0, frame, {});
}

int PeriodicSender::stop(uint32_t owner, const CanFrame& frame) {
    const auto task = tasks.find(identifierOf(frame));
    if (task == tasks.end() || task->second.owner != owner) return ENOENT;
    const int error = remove(task->first, task->second.fd);
    tasks.erase(task);
    return error;
}

void PeriodicSender::stopAllOf(uint32_t owner) {
    for (auto task = tasks.begin(); task != tasks.end();) {
        if (task->second.owner == owner) {
            remove(task->first, task->second.fd);
            task = tasks.erase(task);
        } else {
            ++task;
        }
    }
}

std::size_t PeriodicSender::countOf(uint32_t owner) const {
    std::size_t count = 0;
    for (const auto& entry : tasks) count += entry.second.owner == owner ? 1 : 0;
    return count;
}

int PeriodicSender::remove(canid_t id, bool fd) {
    bcm_msg_head head{};
    head.opcode = TX_DELETE;
    head.flags = fd ? CAN_FD_FRAME : 0;
    head.can_id = id;
    if (::write(bcm.native_handle(), &head, sizeof head) != static_cast<ssize_t>(sizeof head)) {
        // Taken before the record: building and writing it may change errno.
        const int error = errno;
        VELKOR_LOG(error) << "[ error @ " << ifName << "]: cannot end the periodic task "
                          << std::hex << id << std::dec << ": " << std::strerror(error);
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
    const auto task = tasks.find(head.can_id);
    if (task == tasks.end()) return;
    remove(task->first, task->second.fd);
    tasks.erase(task);
}
