#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "ReusedMessage.hpp"
#include "SessionTransport.hpp"
#include "VelkorFraming.hpp"

// A session's TCP connection: reads length-prefixed messages as they come and
// writes the queued frames, as much as the socket takes at once, the rest by
// gathered asynchronous writes.
class StreamTransport final : public SessionTransport {
  public:
    explicit StreamTransport(boost::asio::ip::tcp::socket socket);
    ~StreamTransport() override;

    void start(std::shared_ptr<Owner> owner) override;
    MessageForm form() const override { return MessageForm::lengthPrefixed; }
    boost::asio::any_io_executor executor() override { return socket.get_executor(); }
    void queue(const velkor::SharedFrame& frame) override { outQueue.push_back(frame); }
    void flush() override {
        if (!closed && inFlight == 0 && !outQueue.empty()) startWrite();
    }
    std::size_t unsent() const override { return outQueue.size(); }
    void allowLongRequests() override {
        maxInboundBody = velkor::kMaxOutboundBody;
        inBuffer.resize(std::max(inBuffer.size(), velkor::kLengthPrefixSize + maxInboundBody));
    }
    void close() override;

  private:
    void readMore();
    void onRead(const boost::system::error_code& ec, std::size_t bytesRead);
    void handleBuffered();
    bool hasCompleteMessage() const;
    void startWrite();
    std::size_t gather(std::size_t most);
    std::size_t dropWritten(std::size_t bytes);
    void onWrite(const boost::system::error_code& ec, std::size_t bytesWritten);
    void writeFailed(const boost::system::error_code& ec);
    void fail();

    boost::asio::ip::tcp::socket socket;
    std::weak_ptr<Owner> owner;
    // What the client sent and the session has not handled yet: bytes
    // [inStart, inEnd). Room for several messages, at least for the longest.
    std::vector<uint8_t> inBuffer = std::vector<uint8_t>(8192);
    std::size_t maxInboundBody = velkor::kMaxInboundBody;
    std::size_t inStart = 0;
    std::size_t inEnd = 0;
    // The debug record of the first message in the buffer's length is written.
    bool lengthLogged = false;
    // Frames queued, oldest first; the first `inFlight` of them are being
    // written asynchronously.
    std::deque<velkor::SharedFrame> outQueue;
    std::size_t inFlight = 0;
    // Bytes of the first queued frame that a write has taken already.
    std::size_t frontWritten = 0;
    std::vector<boost::asio::const_buffer> writeBuffers;
    // The request being handled.
    ReusedMessage<VelkorMessage> inbound;
    bool closed = false;
};
