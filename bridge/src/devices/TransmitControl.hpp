#pragma once

#include <linux/can.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "CanFrame.hpp"
#include "Pacing.hpp"

// What a transmission's confirmation means and what a full transmit queue
// does to it. Both off by default: a frame is confirmed once written, and a
// frame the interface refuses fails at once.
struct TransmitOptions {
    // A frame that the interface refuses because its queue is full (ENOBUFS)
    // waits, in order with every later frame, until the interface takes it or
    // this time has passed; 0: it fails at once.
    std::chrono::milliseconds queueWait{0};
    // A written frame is confirmed when the controller echoes it (it was on
    // the bus), and fails with ETIMEDOUT when no echo came within this time;
    // 0: confirmed once written.
    std::chrono::milliseconds busConfirmWait{0};

    bool active() const { return queueWait.count() > 0 || busConfirmWait.count() > 0; }
};

// One frame from its transmit request to its confirmation.
struct Transmission {
    canfd_frame kernelFrame;  // what is written (a classic frame: its first 16 bytes)
    CanFrame frame;           // what the confirmation carries
    int cbid;
    // End of the current wait: for a place in the queue, or for the echo.
    std::chrono::steady_clock::time_point deadline{};
};

// The transmit path of a device with TransmitOptions active: writes each frame
// itself, so that it knows at once whether the interface took it, holds the
// frames refused for a full queue and retries them in order, and matches the
// controller's echoes to the frames written. Confirmations go to the callback
// in request order per outcome; never from inside transmit().
class TransmitControl {
  public:
    // error: 0 or an errno; busTimeNs: the echo's receive time when the
    // device asked for receive times, else 0.
    using Confirm = std::function<void(const Transmission&, int error, uint64_t busTimeNs)>;
    // The socket that writes go to, -1 while the device has none.
    using SocketOf = std::function<int()>;
    // Whether the interface can carry frames now (up, with a carrier), asked
    // through that socket.
    using LinkCarries = std::function<bool(int fd)>;

    // Frames that may wait for room per interface: about a second of a
    // saturated 500 kbit/s bus (some 4,300 classic frames/s), a few hundred
    // KiB at most. Beyond it a frame fails at once with ENOBUFS.
    static constexpr std::size_t maxWaitingFrames = 4096;
    // Failures reported per handler; see `failing`.
    static constexpr std::size_t failureBatch = pacing::confirmationsPerHandler;
    // Waiting frames offered per handler: an interface that takes them all
    // at once (vcan, or a controller whose queue drained while hundreds
    // waited) would otherwise confirm them all in one handler, more than a
    // client's queue holds before its writes get a turn (see Pacing.hpp).
    static constexpr std::size_t retryBatch = pacing::confirmationsPerHandler;
    // How often a waiting frame is offered again: about one classic frame's
    // time at 500 kbit/s, so that a queue of 10 never runs dry between tries.
    static constexpr std::chrono::microseconds retryInterval{250};

    TransmitControl(std::string ifName, boost::asio::io_context& ioContext, TransmitOptions options,
                    SocketOf socketOf, LinkCarries linkCarries, Confirm confirm);
    TransmitControl(const TransmitControl&) = delete;
    TransmitControl& operator=(const TransmitControl&) = delete;
    ~TransmitControl();

    const TransmitOptions& options() const { return opts; }
    void transmit(std::unique_ptr<Transmission> transmission);
    // An echo of one of the socket's own frames (read with MSG_CONFIRM).
    void onEcho(const canfd_frame& echo, std::size_t size, uint64_t timeNs);
    // The interface has gone: every frame still waiting or unconfirmed fails
    // now with error, so none of them goes out after the interface returns.
    void failAll(int error);
    std::size_t waitingCount() const { return waiting.size(); }

  private:
    // A frame that timed out waiting for its echo; its echo is expected for
    // another wait at most (it may have been dropped with the queue).
    struct Overdue {
        canfd_frame kernelFrame;
        std::size_t size;
        std::chrono::steady_clock::time_point until;
    };

    int tryWrite(const Transmission& transmission) const;
    void hold(std::unique_ptr<Transmission> transmission);
    void written(std::unique_ptr<Transmission> transmission, int error, bool insideCaller);
    void confirmLater(std::unique_ptr<Transmission> transmission, int error);
    void failLater(std::unique_ptr<Transmission> transmission, int error);
    void postFailureReport();
    void reportFailures();
    void retryWaiting();
    void armRetry();
    void retrySoon();
    void expireEchoes();
    void armEchoTimer();

    std::string ifName;
    boost::asio::io_context& io;
    TransmitOptions opts;
    SocketOf socketOf;
    LinkCarries linkCarries;
    Confirm confirm;
    // Refused for a full queue, in request order; the first is retried.
    std::deque<std::unique_ptr<Transmission>> waiting;
    // Written, echo awaited, in write order.
    std::deque<std::unique_ptr<Transmission>> onTheBus;
    // Failed with ETIMEDOUT but written: their echoes may still come and
    // must not confirm a later frame of the same content.
    std::deque<Overdue> overdue;
    // Failed together (interface down, waits over), reported a few per
    // handler: a client's queue is bounded, and its writes must get their
    // turn between the batches.
    std::deque<std::pair<std::unique_ptr<Transmission>, int>> failing;
    bool failuresPosted = false;
    boost::asio::steady_timer retryTimer;
    boost::asio::steady_timer echoTimer;
    bool retryArmed = false;
    bool retryPosted = false;
    bool echoTimerArmed = false;
    // Expires with this object; handlers check it before touching it.
    std::shared_ptr<void> aliveToken;
};
