#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CanClaim.hpp"
#include "CanInterfaces.hpp"
#include "IsoTpChannels.hpp"
#include "Pacing.hpp"
#include "ReusedMessage.hpp"
#include "SessionRegistry.hpp"
#include "Subscriptions.hpp"
#include "VelkorFraming.hpp"
#include "VelkorMessage.pb.h"

// One client connection: reads length-prefixed messages as they come, hands
// each to handlePBMessage in order, and writes answers and notifications from
// a queue of at most pacing::maxUnsentPerSession frames. Transmit requests go
// straight to the CAN side.
// Ends itself on the first failure (kill): it closes its connection and has
// the registry drop it; completions still pending then hold a reference to
// the session and find it closed.
class TCPSession : public std::enable_shared_from_this<TCPSession> {
  public:
    using SharedFrame = velkor::SharedFrame;

    // Interfaces this client subscribed to; consulted by the server's fan-out.
    const Subscriptions& ifNotify() const { return held.ifNotify; }

    TCPSession(uint32_t sid, boost::asio::ip::tcp::socket socket, SessionRegistry& registry,
               CanInterfaces& can);
    TCPSession(const TCPSession&) = delete;
    TCPSession& operator=(const TCPSession&) = delete;
    ~TCPSession();

    // Starts reading the client's messages.
    void start();
    // Answers one decoded message (see TCPSessionRequests.cpp).
    bool handlePBMessage(VelkorMessage& message);
    // Encodes message at once and queues it; the caller keeps the message.
    void writeVKM(const VelkorMessage& message);
    // Queues an already encoded frame, which may be shared with other
    // sessions; its write starts once the current handler is done.
    void writeFrame(const SharedFrame& frame);
    // Queues frame for a write that the caller starts with writeQueued()
    // before its handler returns.
    void queueFrame(const SharedFrame& frame) { enqueue(frame); }
    bool hasQueued() const { return !outQueue.empty(); }
    // Messages accepted for sending whose write has not completed yet.
    std::size_t nUnsentVKM() const { return outQueue.size(); }
    // Starts writing what is queued, unless a write is in progress.
    void writeQueued() {
        if (!closed && inFlight == 0 && !outQueue.empty()) startWrite();
    }
    // Ends the session: closes its connection and has the registry drop it.
    void kill();

    uint32_t getSid() const { return sid; }

    // The frame for message, or null (with an error record) when its encoding
    // does not fit the two-byte length field.
    static SharedFrame encode(const VelkorMessage& message);

  private:
    void readMore();
    void onRead(const boost::system::error_code& ec, std::size_t bytesRead);
    void handleBuffered();
    bool hasCompleteMessage() const;
    bool enqueue(const SharedFrame& frame);
    void startWrite();
    std::size_t gather(std::size_t most);
    std::size_t dropWritten(std::size_t bytes);
    void onWrite(const boost::system::error_code& ec, std::size_t bytesWritten);
    void writeFailed(const boost::system::error_code& ec);
    void answer(VelkorMessage_Response_ResponseType type, uint32_t responseId,
                const char* description = nullptr);
    bool handleCanTx(const VelkorMessage_Request& request);
    void handlePeriodic(const VelkorMessage_Request& request);
    // ISO-TP channels (see IsoTpRequests.cpp).
    void handleIsoTp(const VelkorMessage_Request& request);
    void openIsoTp(const VelkorMessage_Request& request);
    void sendIsoTp(const VelkorMessage_Request& request);
    void answerKernelError(uint32_t requestId, const std::string& what, int error);
    // From now on the client may send requests as long as the length field
    // allows (an ISO-TP message to send); until then the first release's limit.
    void allowLongRequests() {
        maxInboundBody = velkor::kMaxOutboundBody;
        inBuffer.resize(std::max(inBuffer.size(), velkor::kLengthPrefixSize + maxInboundBody));
    }
    // Bus health requests (TCPSessionHealth.cpp).
    void handleHealth(const VelkorMessage_Request& request);
    void sendHealth(VelkorMessage_Response_ResponseType type, uint32_t responseId,
                    const std::string& ifName, const BusHealthFigures& figures);
    // Closes the connection and gives back what the session holds on the CAN
    // side; every completion still pending does nothing more.
    void close();

    // Periodic tasks: a session's own at most, and the shortest period.
    static constexpr std::size_t maxPeriodicTasks = 16;
    static constexpr std::chrono::microseconds minPeriod{1000};

    uint32_t sid;
    boost::asio::ip::tcp::socket socket;
    SessionRegistry& registry;
    CanInterfaces& can;
    // What the client sent and the session has not handled yet: bytes
    // [inStart, inEnd). Room for several messages, at least for the longest.
    std::vector<uint8_t> inBuffer = std::vector<uint8_t>(8192);
    std::size_t maxInboundBody = velkor::kMaxInboundBody;
    std::size_t inStart = 0;
    std::size_t inEnd = 0;
    // The debug record of the first message in the buffer's length is written.
    bool lengthLogged = false;
    // Frames accepted by writeFrame, oldest first, at most
    // pacing::maxUnsentPerSession; the first `inFlight` of them are being
    // written asynchronously.
    std::deque<SharedFrame> outQueue;
    std::size_t inFlight = 0;
    // Bytes of the first queued frame that a write has taken already.
    std::size_t frontWritten = 0;
    // A write start is posted and has not run yet.
    bool writeScheduled = false;
    std::vector<boost::asio::const_buffer> writeBuffers;
    // The request being handled and the answer being encoded.
    ReusedMessage<VelkorMessage> inbound;
    ReusedMessage<VelkorMessage> answerMessage;
    // Everything the session holds on the CAN side, each through a handle
    // that gives it back when it goes: all of it ends with the session
    // (close), whatever kinds are added here.
    struct Holdings {
        CanClaim periodicTasks;
        Subscriptions ifNotify;
        IsoTpChannels isoTp;
        // Watches of interfaces' health, by interface name.
        std::map<std::string, CanClaim, std::less<>> healthWatches;
    };
    Holdings held;
    bool closed = false;
};
