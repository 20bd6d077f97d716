#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "ReusedMessage.hpp"
#include "SessionTransport.hpp"

// A session's WebSocket connection, upgraded already. Each message carries
// one protocol message: a text message its canonical JSON form, a binary one
// its protobuf bytes (no length prefix). The client's first message sets the
// form of the whole session, both ways; a message of the other type ends it.
// A message that does not decode (malformed, an unknown field, invalid
// UTF-8) or is too long ends the session with the close code that says why,
// and is not handled.
class WebSocketTransport final : public SessionTransport {
  public:
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    // Longest message taken: a binary one as long as the TCP stream's longest
    // body, a JSON one of up to maxJsonMessage bytes.
    static constexpr std::size_t maxJsonMessage = 16 * 1024;

    explicit WebSocketTransport(Stream stream);

    void start(std::shared_ptr<Owner> owner) override;
    MessageForm form() const override { return messageForm.value_or(MessageForm::lengthPrefixed); }
    boost::asio::any_io_executor executor() override { return ws.get_executor(); }
    void queue(const velkor::SharedFrame& frame) override { outQueue.push_back(frame); }
    void flush() override {
        if (!closed && !writing && !outQueue.empty()) writeFront();
    }
    std::size_t unsent() const override { return outQueue.size(); }
    bool summarisesDrops() const override { return true; }
    void allowLongRequests() override;
    void close() override;

  private:
    void readNext();
    void onRead(const boost::system::error_code& ec);
    // The message in the read buffer, decoded; empty (with closeCode set)
    // when it breaks the protocol.
    VelkorMessage* decode();
    void writeFront();
    void onWrite(const boost::system::error_code& ec);
    // Ends the session; with a close code, the client is told why.
    void fail(std::optional<boost::beast::websocket::close_code> code = std::nullopt);

    Stream ws;
    // The longest binary message taken (JSON ones: the stream's own bound).
    std::size_t maxBinaryBody = velkor::kMaxInboundBody;
    std::weak_ptr<Owner> owner;
    boost::beast::flat_buffer readBuffer;
    // Set by the client's first message.
    std::optional<MessageForm> messageForm;
    ReusedMessage<VelkorMessage> inbound;
    std::deque<velkor::SharedFrame> outQueue;
    bool writing = false;
    std::optional<boost::beast::websocket::close_code> closeCode;
    bool closed = false;
};
