#pragma once

#include <linux/can.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CanClaim.hpp"
#include "CanEvent.hpp"
#include "CanFrame.hpp"
#include "CanInterfaces.hpp"
#include "InterfaceLink.hpp"
#include "Pacing.hpp"
#include "TransmitControl.hpp"

// One SocketCAN interface of the board. Opens a raw CAN socket with CAN FD
// frames enabled, binds it to the interface and reads frames for as long as it
// lives; a read failure closes the socket and reconnects once a second. Every
// frame, connect and disconnect is reported synchronously, as a CanEvent that
// lives only for that call, to the callback given at construction.
// Transmissions are written on the same socket and reported the same way once
// written; with TransmitOptions active, once on the bus or after waiting for
// room in a full queue (see TransmitControl).
class CanDevice {
  public:
    using EventCallback = std::function<void(const CanEvent&)>;
    // Called with true before the events of one read or one round of writes
    // and with false after them.
    using BatchCallback = std::function<void(bool starting)>;

    // Longest interface name that fits ifr_name with its terminator; a longer
    // name is refused rather than truncated.
    static constexpr std::size_t maxIfNameLength = IFNAMSIZ - 1;
    static bool isValidIfName(const std::string& name) { return name.size() <= maxIfNameLength; }

    // Opens nothing; the first reconnection attempt is due two seconds after this.
    CanDevice(std::string canIfName, boost::asio::io_context& ioContext, EventCallback reportEvent,
              TransmitOptions transmitOptions = {});
    CanDevice(const CanDevice&) = delete;
    CanDevice& operator=(const CanDevice&) = delete;
    // Closes the socket; completions still queued for this device do nothing.
    ~CanDevice();

    // One connection attempt; true when bound, handed to the stream and up.
    bool connect();
    // Whether the interface is up now (IFF_UP), asked through the socket.
    bool isInterfaceUp() { return link.isUp(socket_fd); }
    // Starts reading; a failed read leads to IF_DISCONNECTED and reconnection.
    void run();
    // Schedules the next reconnection attempt.
    void reconnect();

    // Connected, and no read has failed since.
    bool isConnected() const { return link.isConnected(); }
    const std::string& getCanIfName() const { return canIfName; }

    // Writes cf and, once the write has completed, reports a FRAME_TX event
    // (sent = true, id = cbid, err = the write's error number, 0 on success)
    // carrying a copy of cf; cbid 0 asks for no report. Throws the frame's
    // conversion errors before anything is written. With TransmitOptions
    // active the report comes once the frame is on the bus (its echo's
    // receive time in rxTimestampNs when receive times are on), or after its
    // wait for room; ENOBUFS, ETIMEDOUT or ENETDOWN when it failed there.
    void sendFrame(const CanFrame& cf, int cbid);

    // What the socket delivers beyond plain frames, for as long as the claim
    // is held: the kernel's receive time of each frame (carried by FRAME_RX
    // events) and error frames of the given classes. The socket delivers what
    // at least one claim needs, kept across reconnections.
    CanClaim claimReception(const ReceptionNeeds& needs);

    // Frames the kernel dropped from the device's sockets since it was made.
    uint64_t bridgeDrops() const { return totalDrops; }

    // Brackets the events that one handler reports (see BatchCallback).
    void setBatchReport(BatchCallback callback) { reportBatch = std::move(callback); }

    // Hands an already open datagram socket to the stream in place of a CAN
    // socket (the device takes ownership); lets tests feed the receive path
    // with structures that the kernel never delivers. Call run() afterwards.
    void adoptDescriptor(int fd);

  private:
    // How many claims need receive times, and each error class.
    class ReceptionDemand {
      public:
        void count(const ReceptionNeeds& needs, int step);
        ReceptionNeeds wanted() const;

      private:
        unsigned receiveTimes = 0;
        std::array<unsigned, 29> errorClass{};  // one per bit of CAN_ERR_MASK
    };

    // Reports the start of a batch of events and, however the handler
    // leaves, its end.
    class EventBatch {
      public:
        explicit EventBatch(const BatchCallback& callback) : report(callback) {
            if (report) report(true);
        }
        ~EventBatch() {
            if (report) report(false);
        }
        EventBatch(const EventBatch&) = delete;
        EventBatch& operator=(const EventBatch&) = delete;

      private:
        const BatchCallback& report;
    };

    // Frames read per wake-up; each slot holds one kernel structure.
    static constexpr std::size_t rxBatch = pacing::framesPerRead;
    // Gathered plain writes sent per system call.
    static constexpr std::size_t txBatch = pacing::writesPerRound;
    // Room for the control messages a read can carry: the socket's drop
    // counter (SO_RXQ_OVFL) and the receive time (SO_TIMESTAMPNS).
    static constexpr std::size_t rxControlSize =
        CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec));
    void handleReadable(const boost::system::error_code& ec);
    void handleReadError(const boost::system::error_code& ec);
    bool deliverBatch(std::size_t count);
    void deliverReceived(const canfd_frame& slot, std::size_t len, uint64_t rxTimestampNs);
    uint64_t receiveTimeOf(msghdr& hdr) const;
    void changeReception(const ReceptionNeeds& needs, int step);
    void applyReception();
    void handleReconnectTimer(const boost::system::error_code& ec);
    void setReceiveOptions();
    void noteKernelDrops(std::size_t count);
    void reportDrops();
    void closeSocket();
    void writeFrame(const Transmission& pending);
    void flushWrites();
    void writeAsync(const Transmission& pending);
    void confirmTransmission(const Transmission& pending, int error, uint64_t busTimeNs = 0);
    bool isOwnEcho(const mmsghdr& msg) const;
    void setEchoOption();

    std::string canIfName;
    InterfaceLink link;
    int socket_fd = -1;
    int canFDEnabled = 1;
    sockaddr_can addr{};
    std::unique_ptr<boost::asio::posix::stream_descriptor> can_stream;
    // Receive buffers, reused by every read; one kernel structure per slot
    // (a classic frame fills the first 16 bytes of its slot).
    std::array<canfd_frame, rxBatch> canFrameBuffer{};
    std::array<iovec, rxBatch> rxIov{};
    std::array<mmsghdr, rxBatch> rxMsgs{};
    struct alignas(cmsghdr) RxControl {
        std::array<unsigned char, rxControlSize> bytes;
    };
    std::array<RxControl, rxBatch> rxControl{};
    // Plain writes gathered in this turn, in order, the ones being flushed,
    // and the sendmmsg vectors. Both vectors keep their room between turns.
    std::vector<Transmission> writeBatch;
    std::vector<Transmission> flushing;
    std::array<iovec, txBatch> txIov{};
    std::array<mmsghdr, txBatch> txMsgs{};
    bool flushPosted = false;
    // Writes handed to the reactor and not completed: later frames queue
    // behind them.
    int waitingWrites = 0;
    EventCallback reportEvent;
    BatchCallback reportBatch;
    ReceptionDemand receptionDemand;
    ReceptionNeeds reception;  // what the demand wants, as the socket is set
    boost::asio::steady_timer reconnectTimer;
    // The socket's own count of frames it had to drop, as last seen (it starts
    // at 0 with every socket and wraps at 2^32), and the drops not yet reported.
    uint32_t kernelDrops = 0;
    uint64_t unreportedDrops = 0;
    uint64_t totalDrops = 0;
    // Drop warnings are written at most once a second; a count that arrives
    // sooner waits for this timer.
    std::chrono::steady_clock::time_point lastDropReport{};
    boost::asio::steady_timer dropReportTimer;
    bool dropReportPending = false;
    // The transmit path when TransmitOptions are active; null: plain writes.
    std::unique_ptr<TransmitControl> transmitControl;
    // Expires with the device; handlers check it before touching the device.
    std::shared_ptr<void> aliveToken;
};
