#include "TransmitControl.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "VelkorLog.hpp"

namespace {

using Clock = std::chrono::steady_clock;

boost::system::error_code asErrorCode(int error) {
    return {error, boost::system::system_category()};
}

// The queue in front of the controller is full (ENOBUFS); EAGAIN when the
// socket's own send buffer is.
bool queueFull(int error) {
    return error == ENOBUFS || error == EAGAIN;
}

std::size_t structSize(const Transmission& transmission) {
    return static_cast<std::size_t>(transmission.frame.getStructSize());
}

// An echo is the frame as written: same identifier, length and payload.
bool sameFrame(const canfd_frame& written, std::size_t writtenSize, const canfd_frame& echo,
               std::size_t echoSize) {
    return writtenSize == echoSize && written.can_id == echo.can_id && written.len == echo.len &&
           written.len <= CANFD_MAX_DLEN && std::memcmp(written.data, echo.data, written.len) == 0;
}

}  // namespace

TransmitControl::TransmitControl(std::string name, boost::asio::io_context& context,
                                 TransmitOptions options, SocketOf socket, LinkCarries carries,
                                 Confirm callback)
    : ifName(std::move(name)),
      io(context),
      opts(options),
      socketOf(std::move(socket)),
      linkCarries(std::move(carries)),
      confirm(std::move(callback)),
      retryTimer(context),
      echoTimer(context),
      aliveToken(std::make_shared<int>(0)) {}

TransmitControl::~TransmitControl() {
    aliveToken.reset();
    retryTimer.cancel();
    echoTimer.cancel();
}

void TransmitControl::transmit(std::unique_ptr<Transmission> transmission) {
    // Behind frames that wait already, never ahead of them.
    if (!waiting.empty()) {
        hold(std::move(transmission));
        return;
    }
    // A controller in bus-off (carrier lost) sends nothing, yet the kernel
    // takes a frame written then and drops it: it would be confirmed.
    const int fd = socketOf();
    if (fd >= 0 && !linkCarries(fd)) {
        written(std::move(transmission), ENETDOWN, true);
        return;
    }
    const int error = tryWrite(*transmission);
    if (queueFull(error) && opts.queueWait.count() > 0) {
        hold(std::move(transmission));
        return;
    }
    written(std::move(transmission), error, true);
}

int TransmitControl::tryWrite(const Transmission& transmission) const {
    const int fd = socketOf();
    if (fd < 0) return EBADF;
    const ssize_t sent = ::send(fd, &transmission.kernelFrame, structSize(transmission),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) return errno;
    VELKOR_LOG(trace) << "Wrote frame with length: " << sent;
    return 0;
}

void TransmitControl::hold(std::unique_ptr<Transmission> transmission) {
    if (waiting.size() >= maxWaitingFrames) {
        VELKOR_LOG(warning) << "[ tx @ " << ifName << " ]: " << maxWaitingFrames
                            << " frames wait for room already; refused frame "
                            << transmission->frame.toString();
        confirmLater(std::move(transmission), ENOBUFS);
        return;
    }
    transmission->deadline = Clock::now() + opts.queueWait;
    waiting.push_back(std::move(transmission));
    armRetry();
}

// A write has ended: failed, confirmed at once, or on its way to the echo.
// Inside the caller's transmit() a confirmation would overtake the request's
// acknowledgement, so it is posted.
void TransmitControl::written(std::unique_ptr<Transmission> transmission, int error,
                              bool insideCaller) {
    if (error != 0) VELKOR_LOG(error) << "Encountered Error: " << asErrorCode(error);
    if (error != 0 || opts.busConfirmWait.count() == 0) {
        if (insideCaller) {
            confirmLater(std::move(transmission), error);
        } else {
            confirm(*transmission, error, 0);
        }
        return;
    }
    transmission->deadline = Clock::now() + opts.busConfirmWait;
    onTheBus.push_back(std::move(transmission));
    armEchoTimer();
}

void TransmitControl::confirmLater(std::unique_ptr<Transmission> transmission, int error) {
    boost::asio::post(io, [this, alive = std::weak_ptr<void>(aliveToken),
                           transmission = std::move(transmission), error]() {
        if (alive.expired()) return;
        confirm(*transmission, error, 0);
    });
}

void TransmitControl::armRetry() {
    if (retryArmed || retryPosted || waiting.empty()) return;
    retryArmed = true;
    retryTimer.expires_after(retryInterval);
    retryTimer.async_wait(
        [this, alive = std::weak_ptr<void>(aliveToken)](const boost::system::error_code& ec) {
            if (alive.expired()) return;
            retryArmed = false;
            if (!ec) retryWaiting();
        });
}

// The next batch of waiting frames, after what the handlers queued so far
// (the clients' writes among them).
void TransmitControl::retrySoon() {
    if (retryPosted) return;
    retryPosted = true;
    boost::asio::post(io, [this, alive = std::weak_ptr<void>(aliveToken)] {
        if (alive.expired()) return;
        retryPosted = false;
        retryWaiting();
    });
}

// Offers the waiting frames in order until the queue is full again, a batch
// per handler; a frame whose time is up fails with ENOBUFS, as it would have
// without waiting.
void TransmitControl::retryWaiting() {
    const int fd = socketOf();
    const auto now = Clock::now();
    for (std::size_t offered = 0; !waiting.empty(); ++offered) {
        if (offered == retryBatch) {
            retrySoon();
            return;
        }
        // A controller in bus-off (carrier lost) takes no frame until it is
        // restarted: what waits is stale by then. Asked before every write,
        // since the kernel takes and drops what is written once the carrier
        // has gone.
        if (fd >= 0 && !linkCarries(fd)) {
            failAll(ENETDOWN);
            return;
        }
        int error = tryWrite(*waiting.front());
        if (queueFull(error)) {
            if (now < waiting.front()->deadline) break;
            error = ENOBUFS;
        }
        auto transmission = std::move(waiting.front());
        waiting.pop_front();
        if (error == ENOBUFS) {
            failLater(std::move(transmission), error);
        } else {
            written(std::move(transmission), error, false);
        }
    }
    armRetry();
}

void TransmitControl::onEcho(const canfd_frame& echo, std::size_t size, uint64_t timeNs) {
    // Echoes come in write order: one of a frame that timed out comes first.
    const auto now = Clock::now();
    while (!overdue.empty() && overdue.front().until <= now) overdue.pop_front();
    if (!overdue.empty() &&
        sameFrame(overdue.front().kernelFrame, overdue.front().size, echo, size)) {
        overdue.pop_front();
        VELKOR_LOG(debug) << "[ tx @ " << ifName << " ]: late echo of a frame that timed out";
        return;
    }
    for (auto it = onTheBus.begin(); it != onTheBus.end(); ++it) {
        if (!sameFrame((*it)->kernelFrame, structSize(**it), echo, size)) continue;
        auto transmission = std::move(*it);
        onTheBus.erase(it);
        confirm(*transmission, 0, timeNs);
        return;
    }
    VELKOR_LOG(debug) << "[ tx @ " << ifName << " ]: echo of no frame awaited";
}

void TransmitControl::armEchoTimer() {
    if (echoTimerArmed || onTheBus.empty()) return;
    echoTimerArmed = true;
    // Deadlines grow with write order: the first frame's is the nearest.
    echoTimer.expires_at(onTheBus.front()->deadline);
    echoTimer.async_wait(
        [this, alive = std::weak_ptr<void>(aliveToken)](const boost::system::error_code& ec) {
            if (alive.expired()) return;
            echoTimerArmed = false;
            if (!ec) expireEchoes();
        });
}

void TransmitControl::expireEchoes() {
    const auto now = Clock::now();
    while (!onTheBus.empty() && onTheBus.front()->deadline <= now) {
        auto transmission = std::move(onTheBus.front());
        onTheBus.pop_front();
        if (overdue.size() >= maxWaitingFrames) overdue.pop_front();
        overdue.push_back(
            {transmission->kernelFrame, structSize(*transmission), now + opts.busConfirmWait});
        VELKOR_LOG(error) << "[ tx @ " << ifName << " ]: no echo within "
                          << opts.busConfirmWait.count() << " ms";
        failLater(std::move(transmission), ETIMEDOUT);
    }
    armEchoTimer();
}

void TransmitControl::failAll(int error) {
    // Written before any waiting frame: their failures come first.
    auto pending = std::move(onTheBus);
    onTheBus.clear();
    auto held = std::move(waiting);
    waiting.clear();
    overdue.clear();
    if (!pending.empty() || !held.empty())
        VELKOR_LOG(warning) << "[ tx @ " << ifName << " ]: " << pending.size() + held.size()
                            << " unconfirmed frames failed: " << asErrorCode(error);
    for (auto& transmission : pending) failLater(std::move(transmission), error);
    for (auto& transmission : held) failLater(std::move(transmission), error);
}

void TransmitControl::failLater(std::unique_ptr<Transmission> transmission, int error) {
    failing.emplace_back(std::move(transmission), error);
    postFailureReport();
}

void TransmitControl::postFailureReport() {
    if (failuresPosted || failing.empty()) return;
    failuresPosted = true;
    boost::asio::post(io, [this, alive = std::weak_ptr<void>(aliveToken)] {
        if (alive.expired()) return;
        reportFailures();
    });
}

void TransmitControl::reportFailures() {
    failuresPosted = false;
    for (std::size_t n = 0; n < failureBatch && !failing.empty(); ++n) {
        auto [transmission, error] = std::move(failing.front());
        failing.pop_front();
        confirm(*transmission, error, 0);
    }
    postFailureReport();
}
