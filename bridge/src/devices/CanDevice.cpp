#include "CanDevice.hpp"

#include <linux/can/raw.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "VelkorLog.hpp"

namespace {

using boost::system::error_code;

error_code lastError() {
    return error_code(errno, boost::system::system_category());
}

// Receive buffer of a CAN socket. A saturated 1 Mbit/s bus carries about
// 8,000 classic frames/s, and the kernel charges each queued frame with its
// whole socket buffer, 767 bytes for a classic frame on 64-bit (measured: the
// default buffer, 208 KiB, held 278 frames), so the default holds 35 ms of
// such a bus. The read loop is away from the socket while it writes to the
// clients and serves the other buses, and on a loaded machine it loses the CPU
// for longer than that: in the test bed two buses at 8,000 frames/s each
// overran the default buffer. This size (the kernel doubles it for its
// bookkeeping) holds about 5,400 classic frames, 0.7 s of a saturated bus, and
// costs memory only while frames wait.
constexpr int kReceiveBufferBytes = 2 * 1024 * 1024;

// Once a second at most: a flood must not become a flood of records.
constexpr auto kDropReportInterval = std::chrono::seconds(1);

}  // namespace

CanDevice::CanDevice(std::string ifName, boost::asio::io_context& context, EventCallback callback,
                     TransmitOptions transmitOptions)
    : canIfName(std::move(ifName)),
      link(canIfName),
      can_stream(std::make_unique<boost::asio::posix::stream_descriptor>(context)),
      reportEvent(std::move(callback)),
      reconnectTimer(context, std::chrono::seconds(1)),
      dropReportTimer(context),
      aliveToken(std::make_shared<int>(0)) {
    for (std::size_t i = 0; i < rxBatch; ++i) {
        rxIov[i].iov_base = &canFrameBuffer[i];
        rxIov[i].iov_len = sizeof(canfd_frame);
        rxMsgs[i].msg_hdr.msg_iov = &rxIov[i];
        rxMsgs[i].msg_hdr.msg_iovlen = 1;
        rxMsgs[i].msg_hdr.msg_control = rxControl[i].bytes.data();
    }
    if (transmitOptions.active())
        transmitControl = std::make_unique<TransmitControl>(
            canIfName, context, transmitOptions,
            [this] { return can_stream->is_open() ? can_stream->native_handle() : -1; },
            [this](int fd) { return link.carriesFrames(fd); },
            [this](const Transmission& sent, int error, uint64_t busTimeNs) {
                confirmTransmission(sent, error, busTimeNs);
            });
}

CanDevice::~CanDevice() {
    // Handlers already queued see the token expired and return untouched.
    aliveToken.reset();
    reconnectTimer.cancel();
    dropReportTimer.cancel();
    closeSocket();
}

void CanDevice::closeSocket() {
    // After a failed attempt the socket may still be outside the stream.
    const bool held = can_stream->is_open() && can_stream->native_handle() == socket_fd;
    error_code ignored;
    can_stream->close(ignored);
    if (!held && socket_fd >= 0) ::close(socket_fd);
    socket_fd = -1;
}

bool CanDevice::connect() {
    closeSocket();
    if (!isValidIfName(canIfName)) {
        VELKOR_LOG(error) << "Interface name too long (at most " << maxIfNameLength
                          << " characters): " << canIfName;
        return false;
    }

    socket_fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (socket_fd < 0) {
        VELKOR_LOG(error) << "Failed to allocate socket for can device " << canIfName;
        return false;
    }
    const int reuse = 1;
    ::setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // Unchecked: without CAN FD support classic frames still work and only
    // CAN FD transmissions fail.
    ::setsockopt(socket_fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &canFDEnabled, sizeof canFDEnabled);
    setReceiveOptions();
    setEchoOption();

    const int index = link.lookUpIndex(socket_fd);
    if (index < 0) {
        VELKOR_LOG(error) << "Failed to get interface index for interface name: "
                          << link.requestName()
                          << ". Does it exist? ; ifindex=" << link.lastIndexField();
        return false;
    }

    addr = {};
    addr.can_family = AF_CAN;
    addr.can_ifindex = index;
    if (::bind(socket_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        VELKOR_LOG(error) << "Failed to bind to interface " << canIfName
                          << " with ifindex=" << addr.can_ifindex;
        return false;
    }

    VELKOR_LOG(trace) << "Assigning to can_stream";
    error_code ec;
    can_stream->assign(socket_fd, ec);
    if (ec) {
        VELKOR_LOG(error) << "Encountered Error: " << ec;
        return false;
    }

    // A socket bound to a down interface stays held: its first read reports
    // ENETDOWN, which is how the first attempt leads into reconnection.
    if (!isInterfaceUp()) {
        VELKOR_LOG(info) << "Interface not up: " << canIfName;
        return false;
    }

    VELKOR_LOG(info) << "Connected successfully to can interface: " << canIfName;
    link.setConnected(true);
    reportEvent(CanEvent(canIfName, InterfaceConnected{}));
    return true;
}

// Unchecked like the options above: without them the socket still works, with
// the kernel's default buffer or without drop counts.
void CanDevice::setReceiveOptions() {
    // SO_RCVBUFFORCE passes the system's limit (net.core.rmem_max) but needs
    // CAP_NET_ADMIN; without it SO_RCVBUF gets as much as that limit allows.
    if (::setsockopt(socket_fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes,
                     sizeof kReceiveBufferBytes) < 0)
        ::setsockopt(socket_fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes,
                     sizeof kReceiveBufferBytes);
    // Every frame read then carries the socket's count of frames it dropped.
    const int on = 1;
    ::setsockopt(socket_fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    kernelDrops = 0;
    // A plain subscription leaves the kernel's defaults: no error frames, no times.
    if (reception != ReceptionNeeds{}) applyReception();
}

// Confirmation on the bus: the socket receives its own frames back when the
// controller has sent them (the kernel marks them MSG_CONFIRM).
void CanDevice::setEchoOption() {
    if (!transmitControl || transmitControl->options().busConfirmWait.count() == 0) return;
    const int on = 1;
    if (::setsockopt(socket_fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on) < 0)
        VELKOR_LOG(error) << "[ error @ " << canIfName
                          << "]: cannot receive its own frames: " << lastError();
}

CanClaim CanDevice::claimReception(const ReceptionNeeds& needs) {
    changeReception(needs, +1);
    return CanClaim([this, needs] { changeReception(needs, -1); });
}

void CanDevice::changeReception(const ReceptionNeeds& needs, int step) {
    receptionDemand.count(needs, step);
    const ReceptionNeeds wanted = receptionDemand.wanted();
    if (wanted == reception) return;
    reception = wanted;
    if (socket_fd >= 0) applyReception();
}

void CanDevice::ReceptionDemand::count(const ReceptionNeeds& needs, int step) {
    auto adjust = [step](unsigned& n) { n = step > 0 ? n + 1 : n - 1; };
    if (needs.receiveTimes) adjust(receiveTimes);
    for (std::size_t bit = 0; bit < errorClass.size(); ++bit)
        if (needs.errorClasses & (1U << bit)) adjust(errorClass[bit]);
}

ReceptionNeeds CanDevice::ReceptionDemand::wanted() const {
    ReceptionNeeds needs;
    needs.receiveTimes = receiveTimes > 0;
    for (std::size_t bit = 0; bit < errorClass.size(); ++bit)
        if (errorClass[bit] > 0) needs.errorClasses |= 1U << bit;
    return needs;
}

void CanDevice::applyReception() {
    const can_err_mask_t errorMask = reception.errorClasses & CAN_ERR_MASK;
    if (::setsockopt(socket_fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errorMask, sizeof errorMask) < 0)
        VELKOR_LOG(error) << "[ error @ " << canIfName
                          << "]: cannot set the error filter: " << lastError();
    const int times = reception.receiveTimes ? 1 : 0;
    if (::setsockopt(socket_fd, SOL_SOCKET, SO_TIMESTAMPNS, &times, sizeof times) < 0)
        VELKOR_LOG(error) << "[ error @ " << canIfName
                          << "]: cannot set receive times: " << lastError();
}

void CanDevice::run() {
    // Wait for readiness, then take every queued frame in one system call.
    can_stream->async_wait(boost::asio::posix::descriptor_base::wait_read,
                           [this, alive = std::weak_ptr<void>(aliveToken)](const error_code& ec) {
                               if (alive.expired()) return;
                               handleReadable(ec);
                           });
}

void CanDevice::handleReadable(const error_code& ec) {
    if (ec) {
        handleReadError(ec);
        return;
    }
    for (auto& msg : rxMsgs) msg.msg_hdr.msg_controllen = rxControlSize;
    const int count =
        ::recvmmsg(can_stream->native_handle(), rxMsgs.data(), rxBatch, MSG_DONTWAIT, nullptr);
    if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            run();
        } else {
            handleReadError(lastError());
        }
        return;
    }
    if (!deliverBatch(static_cast<std::size_t>(count))) return;
    noteKernelDrops(static_cast<std::size_t>(count));
    run();
}

// Reports the frames of one read; false when the read ended the stream.
bool CanDevice::deliverBatch(std::size_t count) {
    const EventBatch batch(reportBatch);
    for (std::size_t i = 0; i < count; ++i) {
        // A raw CAN socket never delivers an empty datagram; on any other
        // socket it is the end of the stream.
        if (rxMsgs[i].msg_len == 0) {
            handleReadError(boost::asio::error::eof);
            return false;
        }
        const uint64_t rxTime = reception.receiveTimes ? receiveTimeOf(rxMsgs[i].msg_hdr) : 0;
        // An echo serves its confirmation only: the bridge's own frames never
        // come back as received ones.
        if (isOwnEcho(rxMsgs[i])) {
            transmitControl->onEcho(canFrameBuffer[i], rxMsgs[i].msg_len, rxTime);
            continue;
        }
        deliverReceived(canFrameBuffer[i], rxMsgs[i].msg_len, rxTime);
    }
    return true;
}

bool CanDevice::isOwnEcho(const mmsghdr& msg) const {
    return transmitControl && (msg.msg_hdr.msg_flags & MSG_CONFIRM) != 0;
}

// The counter arrives with every frame once the socket has dropped any; the
// latest frame of the batch carries the latest count.
void CanDevice::noteKernelDrops(std::size_t count) {
    for (std::size_t i = count; i-- > 0;) {
        msghdr& hdr = rxMsgs[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c != nullptr; c = CMSG_NXTHDR(&hdr, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
            uint32_t counter = 0;
            std::memcpy(&counter, CMSG_DATA(c), sizeof counter);
            const uint32_t newDrops = counter - kernelDrops;  // modulo 2^32
            kernelDrops = counter;
            if (newDrops == 0) return;
            unreportedDrops += newDrops;
            totalDrops += newDrops;
            reportDrops();
            return;
        }
    }
}

void CanDevice::reportDrops() {
    const auto now = std::chrono::steady_clock::now();
    const auto due = lastDropReport + kDropReportInterval;
    if (lastDropReport != std::chrono::steady_clock::time_point{} && now < due) {
        if (dropReportPending) return;
        dropReportPending = true;
        dropReportTimer.expires_at(due);
        dropReportTimer.async_wait(
            [this, alive = std::weak_ptr<void>(aliveToken)](const error_code& ec) {
                if (alive.expired() || ec) return;
                dropReportPending = false;
                if (unreportedDrops > 0) reportDrops();
            });
        return;
    }
    VELKOR_LOG(warning) << "[ overflow @ " << canIfName << " ]: " << unreportedDrops
                        << " frames dropped since the last report";
    unreportedDrops = 0;
    lastDropReport = now;
}

void CanDevice::handleReadError(const error_code& ec) {
    VELKOR_LOG(error) << "[ error @ " << canIfName << "]: " << ec;
    link.setConnected(false);
    reportEvent(CanEvent(canIfName, InterfaceDisconnected{}));
    // The kernel has dropped what its queue held; what still waits here or
    // for its echo must not go out, or stay unconfirmed, once the interface
    // is back.
    if (transmitControl) transmitControl->failAll(ENETDOWN);
    reconnect();
}

// The kernel's receive time of one read frame, in nanoseconds since the Unix
// epoch; 0 when the read carries none (a frame queued before times were asked for).
uint64_t CanDevice::receiveTimeOf(msghdr& hdr) const {
    for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c != nullptr; c = CMSG_NXTHDR(&hdr, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec time;
        std::memcpy(&time, CMSG_DATA(c), sizeof time);
        return static_cast<uint64_t>(time.tv_sec) * 1'000'000'000U +
               static_cast<uint64_t>(time.tv_nsec);
    }
    return 0;
}

void CanDevice::deliverReceived(const canfd_frame& slot, std::size_t len, uint64_t rxTimestampNs) {
    CanEvent event(canIfName, FrameReceived{});
    CanFrame& frame = std::get<FrameReceived>(event.what).frame;
    if (len == CAN_MTU) {
        can_frame classic;
        std::memcpy(&classic, &slot, CAN_MTU);
        if (classic.can_dlc > CAN_MAX_DLEN) {
            VELKOR_LOG(error) << "Received frame with invalid length="
                              << static_cast<unsigned>(classic.can_dlc);
            return;
        }
        frame = CanFrame(classic);
    } else if (len == CANFD_MTU) {
        if (slot.len > CANFD_MAX_DLEN) {
            VELKOR_LOG(error) << "Received frame with invalid length="
                              << static_cast<unsigned>(slot.len);
            return;
        }
        frame = CanFrame(slot);
    } else {
        VELKOR_LOG(error) << "Received unknown data with length=" << len;
        return;
    }
    std::get<FrameReceived>(event.what).rxTimestampNs = rxTimestampNs;
    VELKOR_LOG(trace) << "[ RX @ " << canIfName << " ]: " << frame.toString();
    reportEvent(event);
}

void CanDevice::reconnect() {
    VELKOR_LOG(trace) << "Attempting to reconnect.";
    // Once a second after the previous due time; if that has passed already
    // (the device stayed connected a while), one second from now: never a burst.
    const auto now = std::chrono::steady_clock::now();
    auto due = reconnectTimer.expiry() + std::chrono::seconds(1);
    if (due <= now) due = now + std::chrono::seconds(1);
    reconnectTimer.expires_at(due);
    reconnectTimer.async_wait(
        [this, alive = std::weak_ptr<void>(aliveToken)](const error_code& ec) {
            if (alive.expired()) return;
            handleReconnectTimer(ec);
        });
}

void CanDevice::handleReconnectTimer(const error_code& ec) {
    if (ec) VELKOR_LOG(error) << "Encountered Error: " << ec;
    link.setConnected(false);
    if (connect()) {
        VELKOR_LOG(info) << "Reconnection successfull.";  // spelling kept: log readers match it
        // connect() has reported IF_CONNECTED already; clients have always
        // seen a reconnection as two such events and count on both.
        reportEvent(CanEvent(canIfName, InterfaceConnected{}));
        run();
    } else {
        VELKOR_LOG(trace) << "Reconnection failed.";
        reconnect();
    }
}

void CanDevice::adoptDescriptor(int fd) {
    closeSocket();
    socket_fd = fd;
    kernelDrops = 0;
    error_code ec;
    can_stream->assign(fd, ec);
    if (ec) VELKOR_LOG(error) << "Encountered Error: " << ec;
}

void CanDevice::sendFrame(const CanFrame& cf, int cbid) {
    VELKOR_LOG(debug) << "SENDFRAME Attempting to write frame: " << cf.toString();
    // Converted first: a frame that does not fit throws before anything is written.
    Transmission pending{cf.asStruct(), cf, cbid};
    if (transmitControl) {
        transmitControl->transmit(std::make_unique<Transmission>(pending));
    } else {
        writeFrame(pending);
    }
    VELKOR_LOG(debug) << "SENDFRAME DONE " << cf.toString();
}

// Plain writes are gathered: the frames that one turn of the program hands
// over (a client's pipelined requests) go out with one sendmmsg once the turn
// is done. A frame queues behind writes that wait in the reactor, so the
// frames leave in the order they came.
void CanDevice::writeFrame(const Transmission& pending) {
    if (waitingWrites > 0) {
        writeAsync(pending);
        return;
    }
    writeBatch.push_back(pending);
    if (flushPosted) return;
    flushPosted = true;
    boost::asio::post(can_stream->get_executor(), [this, alive = std::weak_ptr<void>(aliveToken)] {
        if (alive.expired()) return;
        flushPosted = false;
        flushWrites();
    });
}

// Writes up to txBatch gathered frames with one system call and confirms
// those the socket took; the first one it did not take and all after it go
// the reactor's way, which waits for room or reports the write's error
// exactly as a single write would. More than txBatch: the rest in a next turn,
// so that the clients' writes run in between.
void CanDevice::flushWrites() {
    const std::size_t count = std::min(writeBatch.size(), txBatch);
    int sent = 0;
    if (can_stream->is_open()) {
        for (std::size_t i = 0; i < count; ++i) {
            Transmission& t = writeBatch[i];
            txIov[i] = {&t.kernelFrame, static_cast<std::size_t>(t.frame.getStructSize())};
            txMsgs[i] = {};
            txMsgs[i].msg_hdr.msg_iov = &txIov[i];
            txMsgs[i].msg_hdr.msg_iovlen = 1;
        }
        sent = ::sendmmsg(can_stream->native_handle(), txMsgs.data(), static_cast<unsigned>(count),
                          MSG_DONTWAIT);
        if (sent < 0) sent = 0;
    }
    flushing.swap(writeBatch);
    const EventBatch batch(reportBatch);
    for (std::size_t i = 0; i < flushing.size(); ++i) {
        const Transmission& t = flushing[i];
        if (i < static_cast<std::size_t>(sent)) {
            VELKOR_LOG(trace) << "Wrote frame with length: " << t.frame.getStructSize();
            if (t.cbid == 0) continue;
            VELKOR_LOG(trace) << "CALlING txCb";  // spelling kept: log readers match it
            confirmTransmission(t, 0);
        } else if (i < count) {
            writeAsync(t);
        } else {
            writeFrame(t);
        }
    }
    flushing.clear();
}

void CanDevice::writeAsync(const Transmission& transmission) {
    auto pending = std::make_unique<Transmission>(transmission);
    // One write of a raw CAN socket takes the whole structure or fails; a
    // classic frame is the first 16 bytes of the structure.
    const auto buffer = boost::asio::buffer(
        &pending->kernelFrame, static_cast<std::size_t>(pending->frame.getStructSize()));
    ++waitingWrites;
    boost::asio::async_write(
        *can_stream, buffer,
        [this, alive = std::weak_ptr<void>(aliveToken), pending = std::move(pending)](
            const error_code& ec, std::size_t written) {
            if (alive.expired()) return;
            --waitingWrites;
            if (ec) VELKOR_LOG(error) << "Encountered Error: " << ec;
            VELKOR_LOG(trace) << "Wrote frame with length: " << written;
            if (pending->cbid == 0) return;
            VELKOR_LOG(trace) << "CALlING txCb";  // spelling kept: log readers match it
            confirmTransmission(*pending, ec.value());
        });
}

void CanDevice::confirmTransmission(const Transmission& pending, int error, uint64_t busTimeNs) {
    if (pending.cbid == 0) return;
    VELKOR_LOG(trace) << "CB for CBID: " << pending.cbid;
    const CanEvent event(canIfName,
                         TransmitConfirmed{pending.frame, pending.cbid, error, busTimeNs});
    VELKOR_LOG(trace) << "SENDING CALLBACK EVENT: " << event.toString();
    reportEvent(event);
    VELKOR_LOG(trace) << "POST txCb";
}
