#include "IsoTpSocket.hpp"

#include <linux/can.h>
#include <linux/can/isotp.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>

#include "Pacing.hpp"
#include "VelkorLog.hpp"

namespace {

struct Refusal {
    int error;
    const char* step;
};

canid_t kernelId(uint32_t id, bool extended) {
    return extended ? (id | CAN_EFF_FLAG) : id;
}

can_isotp_options optionsOf(const IsoTpSettings& settings) {
    can_isotp_options options{};
    options.flags = CAN_ISOTP_DEFAULT_FLAGS;
    options.frame_txtime = CAN_ISOTP_DEFAULT_FRAME_TXTIME;
    options.ext_address = CAN_ISOTP_DEFAULT_EXT_ADDRESS;
    options.txpad_content = CAN_ISOTP_DEFAULT_PAD_CONTENT;
    options.rxpad_content = CAN_ISOTP_DEFAULT_PAD_CONTENT;
    if (settings.txExtAddress) {
        options.flags |= CAN_ISOTP_EXTEND_ADDR;
        options.ext_address = *settings.txExtAddress;
    }
    if (settings.rxExtAddress) {
        options.flags |= CAN_ISOTP_RX_EXT_ADDR;
        options.rx_ext_address = *settings.rxExtAddress;
        // The kernel takes a receive address only with extended addressing.
        options.flags |= CAN_ISOTP_EXTEND_ADDR;
    }
    if (settings.txPadding) {
        options.flags |= CAN_ISOTP_TX_PADDING;
        options.txpad_content = *settings.txPadding;
    }
    if (settings.rxPadLength || settings.rxPadding) options.flags |= CAN_ISOTP_CHK_PAD_LEN;
    if (settings.rxPadding) {
        options.flags |= CAN_ISOTP_RX_PADDING | CAN_ISOTP_CHK_PAD_DATA;
        options.rxpad_content = *settings.rxPadding;
    }
    if (settings.txGapUs > 0) {
        // The gap alone, not the gap plus the kernel's default frame time.
        options.flags |= CAN_ISOTP_FORCE_TXSTMIN;
        options.frame_txtime = CAN_ISOTP_FRAME_TXTIME_ZERO;
    }
    if (settings.listenOnly) options.flags |= CAN_ISOTP_LISTEN_MODE;
    return options;
}

// Sets the socket up as settings say; the failing step, if any.
Refusal configure(int fd, const IsoTpSettings& settings) {
    const can_isotp_options options = optionsOf(settings);
    if (setsockopt(fd, SOL_CAN_ISOTP, CAN_ISOTP_OPTS, &options, sizeof options) < 0)
        return {errno, "options"};
    can_isotp_fc_options flowControl{};
    flowControl.bs = settings.blockSize;
    flowControl.stmin = settings.stMin;
    flowControl.wftmax = CAN_ISOTP_DEFAULT_RECV_WFTMAX;
    if (setsockopt(fd, SOL_CAN_ISOTP, CAN_ISOTP_RECV_FC, &flowControl, sizeof flowControl) < 0)
        return {errno, "flow control"};
    if (settings.txGapUs > 0) {
        const uint32_t gapNs = settings.txGapUs * 1000;
        if (setsockopt(fd, SOL_CAN_ISOTP, CAN_ISOTP_TX_STMIN, &gapNs, sizeof gapNs) < 0)
            return {errno, "transmit gap"};
    }
    if (settings.fdFrameLength > 0) {
        can_isotp_ll_options link{};
        link.mtu = CANFD_MTU;
        link.tx_dl = settings.fdFrameLength;
        link.tx_flags = settings.bitRateSwitch ? CANFD_BRS : 0;
        if (setsockopt(fd, SOL_CAN_ISOTP, CAN_ISOTP_LL_OPTS, &link, sizeof link) < 0)
            return {errno, "CAN FD link layer"};
    }
    if (settings.receiveTimes) {
        const int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0)
            return {errno, "receive times"};
    }
    return {0, ""};
}

Refusal bindTo(int fd, const std::string& ifName, const IsoTpSettings& settings) {
    const unsigned index = if_nametoindex(ifName.c_str());
    if (index == 0) return {ENODEV, "interface"};
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    address.can_addr.tp.tx_id = kernelId(settings.txId, settings.extendedIds);
    address.can_addr.tp.rx_id = kernelId(settings.rxId, settings.extendedIds);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        return {errno, "bind"};
    return {0, ""};
}

// What the kernel sets only for a transfer it sends: the peer's flow control
// did not come (ECOMM) or said overflow (EMSGSIZE).
bool sendsOnly(int error) {
    return error == ECOMM || error == EMSGSIZE;
}

uint64_t receiveTimeOf(msghdr& header) {
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg; cmsg = CMSG_NXTHDR(&header, cmsg)) {
        if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SO_TIMESTAMPNS) {
            timespec time{};
            std::memcpy(&time, CMSG_DATA(cmsg), sizeof time);
            return uint64_t(time.tv_sec) * 1'000'000'000u + uint64_t(time.tv_nsec);
        }
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

// The socket's pending error, taken (the kernel clears it on reading).
int takeError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
    return error;
}

// The signal that cuts the kernel's wait short: one of the real-time ones,
// which nothing else of the program uses; its handler does nothing.
int cutShortSignal() {
    static const int signal = [] {
        const int number = SIGRTMIN + 3;
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        sigaction(number, &action, nullptr);
        return number;
    }();
    return signal;
}

// The kernel's release of an ISO-TP socket waits until the message being sent
// is out, which takes seconds where the peer asks for a long STmin, and a
// second where its flow control does not come; the event loop would stand
// still that long and the frames go on. A signal ends the wait and the kernel
// then stops the transfer: a timer of this thread sends one every 2 ms while
// close runs, the first after 1 ms.
void closeCuttingTransferShort(int fd) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = cutShortSignal();
    event._sigev_un._tid = gettid();
    timer_t timer{};
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
        VELKOR_LOG(warning) << "ISO-TP: no timer to cut a transfer short: " << std::strerror(errno);
        ::close(fd);
        return;
    }
    const itimerspec every{{0, 2'000'000}, {0, 1'000'000}};
    timer_settime(timer, 0, &every, nullptr);
    ::close(fd);
    timer_delete(timer);
}

}  // namespace

std::size_t IsoTpSocket::maxMessage() {
    // Kernels that make it a module parameter say so; older ones take 8200.
    static const std::size_t most = [] {
        std::ifstream parameter("/sys/module/can_isotp/parameters/max_pdu_size");
        std::size_t value = 0;
        if (parameter >> value && value > 0) return value;
        return std::size_t{8200};
    }();
    return most;
}

class IsoTpHandle final : public IsoTpChannel {
  public:
    explicit IsoTpHandle(std::shared_ptr<IsoTpSocket> opened) : socket(std::move(opened)) {}
    ~IsoTpHandle() override { socket->close(); }
    int send(std::span<const uint8_t> message, uint32_t sendId) override {
        return socket->send(message, sendId);
    }
    std::size_t maxMessage() const override { return IsoTpSocket::maxMessage(); }

  private:
    std::shared_ptr<IsoTpSocket> socket;
};

IsoTpOpened IsoTpSocket::open(boost::asio::io_context& io, const std::string& ifName,
                              const IsoTpSettings& settings, uint32_t channelId,
                              IsoTpListener& listener) {
    const int fd = ::socket(PF_CAN, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_ISOTP);
    if (fd < 0) return {nullptr, errno, "socket"};
    Refusal refusal = configure(fd, settings);
    if (refusal.error == 0) refusal = bindTo(fd, ifName, settings);
    if (refusal.error != 0) {
        ::close(fd);
        return {nullptr, refusal.error, refusal.step};
    }
    auto socket = std::make_shared<IsoTpSocket>(io, fd, channelId, settings.receiveTimes, listener);
    socket->watchReads();
    return {std::make_unique<IsoTpHandle>(socket), 0, ""};
}

IsoTpSocket::IsoTpSocket(boost::asio::io_context& io, int fd, uint32_t channel, bool withTimes,
                         IsoTpListener& owner)
    : stream(io, fd), channelId(channel), receiveTimes(withTimes), listener(&owner) {}

int IsoTpSocket::send(std::span<const uint8_t> message, uint32_t id) {
    if (!listener) return EBADF;
    if (sending) return EBUSY;
    if (message.size() > maxMessage()) return EMSGSIZE;
    if (::send(stream.native_handle(), message.data(), message.size(), MSG_DONTWAIT) < 0)
        return errno;
    sending = true;
    sendId = id;
    watchWrites();
    return 0;
}

void IsoTpSocket::close() {
    listener = nullptr;
    if (!stream.is_open()) return;
    boost::system::error_code ignored;
    stream.cancel(ignored);
    const int fd = stream.release();
    if (sending) {
        closeCuttingTransferShort(fd);
    } else {
        ::close(fd);
    }
}

void IsoTpSocket::watchReads() {
    if (readWatched || !listener) return;
    readWatched = true;
    stream.async_wait(boost::asio::posix::descriptor_base::wait_read,
                      [self = shared_from_this()](const boost::system::error_code&) {
                          self->readWatched = false;
                          self->service();
                      });
}

void IsoTpSocket::watchWrites() {
    if (writeWatched || !listener) return;
    writeWatched = true;
    stream.async_wait(boost::asio::posix::descriptor_base::wait_write,
                      [self = shared_from_this()](const boost::system::error_code&) {
                          self->writeWatched = false;
                          self->service();
                      });
}

void IsoTpSocket::service() {
    if (!listener) return;
    if (const int error = takeError(stream.native_handle())) reportError(error);
    // The end of a send before what was received: a response read now came
    // after its request was out, and the client sees them in that order.
    checkSendDone();
    readMessages();
    watchReads();
    if (sending) watchWrites();
}

void IsoTpSocket::reportError(int error) {
    if (!listener) return;
    // An error while sending that only a reception sets is the reception's;
    // a bad message (EBADMSG) is the send's when that send has ended with it.
    if (sending && (sendsOnly(error) || (error == EBADMSG && writable()))) {
        sending = false;
        listener->isoTpSent(channelId, sendId, error);
    } else {
        listener->isoTpReceiveFailed(channelId, error);
    }
}

void IsoTpSocket::readMessages() {
    if (receiveBuffer.empty()) receiveBuffer.resize(maxIsoTpReceive);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    for (std::size_t n = 0; n < pacing::framesPerRead && listener; ++n) {
        iovec vector{receiveBuffer.data(), receiveBuffer.size()};
        msghdr header{};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t length = recvmsg(stream.native_handle(), &header, MSG_DONTWAIT | MSG_TRUNC);
        if (length < 0) {
            if (errno != EAGAIN && errno != EINTR) reportError(errno);
            return;
        }
        if (static_cast<std::size_t>(length) > receiveBuffer.size()) {
            listener->isoTpReceiveFailed(channelId, EMSGSIZE);
            continue;
        }
        const uint64_t time = receiveTimes ? receiveTimeOf(header) : 0;
        listener->isoTpReceived(
            channelId, std::span<const uint8_t>(receiveBuffer.data(), std::size_t(length)), time);
    }
    // More than a batch waits: the loop comes back for it after the others.
    if (listener) {
        boost::asio::post(stream.get_executor(), [self = shared_from_this()] { self->service(); });
    }
}

bool IsoTpSocket::writable() {
    pollfd entry{stream.native_handle(), POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT);
}

void IsoTpSocket::checkSendDone() {
    if (!listener || !sending || !writable()) return;
    // Writable also after the kernel gave the transfer up: its error first.
    if (const int error = takeError(stream.native_handle())) reportError(error);
    if (!listener || !sending) return;
    sending = false;
    listener->isoTpSent(channelId, sendId, 0);
}
