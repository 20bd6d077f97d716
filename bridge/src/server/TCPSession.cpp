#include "TCPSession.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <utility>

#include "VelkorLog.hpp"

namespace {

// Every byte of a frame in lower-case hex without leading zeros, each
// followed by a blank: how outgoing frames appear in the debug log.
std::string renderFrame(const velkor::SharedFrame& frame) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(frame.size() * 3);
    for (uint8_t byte : frame) {
        if (byte >= 0x10) text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
        text += ' ';
    }
    return text;
}

}  // namespace

TCPSession::TCPSession(uint32_t _sid, boost::asio::ip::tcp::socket _socket,
                       SessionRegistry& _registry, CanInterfaces& _can)
    : sid(_sid), socket(std::move(_socket)), registry(_registry), can(_can) {
    held.periodicTasks = can.holdPeriodicTasks(sid);
}

TCPSession::~TCPSession() {
    boost::system::error_code ignored;
    socket.close(ignored);
}

void TCPSession::start() {
    VELKOR_LOG(trace) << "start on session: " << sid;
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);  // for the writes straight away
    readMore();
}

// Reads whatever the client has sent, up to the buffer's end: a client that
// pipelines its requests has many of them handled per read.
void TCPSession::readMore() {
    if (inStart > 0) {
        std::copy(inBuffer.begin() + static_cast<std::ptrdiff_t>(inStart),
                  inBuffer.begin() + static_cast<std::ptrdiff_t>(inEnd), inBuffer.begin());
        inEnd -= inStart;
        inStart = 0;
    }
    socket.async_read_some(boost::asio::buffer(inBuffer.data() + inEnd, inBuffer.size() - inEnd),
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       std::size_t n) { self->onRead(ec, n); });
}

void TCPSession::onRead(const boost::system::error_code& ec, std::size_t bytesRead) {
    if (closed) return;
    if (ec) {
        // Wording kept: log readers match these texts.
        if (inEnd - inStart < velkor::kLengthPrefixSize) {
            VELKOR_LOG(error) << "Failed to read length";
        } else {
            VELKOR_LOG(error) << "Error reading body: " << ec.message();
        }
        kill();
        return;
    }
    inEnd += bytesRead;
    handleBuffered();
}

// Handles the complete messages in the buffer, at most pacing::requestsPerTurn
// of them before the rest is posted: the answers of one turn must not outgrow
// the queue of unsent messages before the session's write has run.
void TCPSession::handleBuffered() {
    for (std::size_t handled = 0; handled < pacing::requestsPerTurn; ++handled) {
        const std::size_t available = inEnd - inStart;
        if (available < velkor::kLengthPrefixSize) break;
        const uint8_t* prefix = inBuffer.data() + inStart;
        const std::size_t length = velkor::bodyLength(prefix);
        if (!lengthLogged) {
            VELKOR_LOG(debug) << "Receiving message length: " << length;
            lengthLogged = true;
        }
        // An over-long body is still read up to the longest one taken before
        // the session gives up, so the client sees the close only after
        // sending that much.
        const std::size_t bodyBytes = std::min(length, maxInboundBody);
        if (available < velkor::kLengthPrefixSize + bodyBytes) break;
        if (bodyBytes != length) {
            VELKOR_LOG(error) << "failed to read correct length: " << bodyBytes
                              << " instead of: " << length;
            kill();
            return;
        }
        VelkorMessage& message = inbound.fresh();
        if (!velkor::decodeBody(prefix + velkor::kLengthPrefixSize, length, message)) {
            VELKOR_LOG(error) << "Failed to deserialize Protobuf stream";
            kill();
            return;
        }
        inStart += velkor::kLengthPrefixSize + length;
        lengthLogged = false;
        handlePBMessage(message);
        if (closed) return;
    }
    if (hasCompleteMessage()) {
        boost::asio::post(socket.get_executor(), [self = shared_from_this()] {
            if (!self->closed) self->handleBuffered();
        });
    } else {
        readMore();
    }
}

bool TCPSession::hasCompleteMessage() const {
    const std::size_t available = inEnd - inStart;
    if (available < velkor::kLengthPrefixSize) return false;
    const std::size_t length = velkor::bodyLength(inBuffer.data() + inStart);
    return available >= velkor::kLengthPrefixSize + std::min(length, maxInboundBody);
}

TCPSession::SharedFrame TCPSession::encode(const VelkorMessage& message) {
    auto frame = velkor::encodeSharedFrame(message);
    if (!frame) {
        VELKOR_LOG(error) << "Message of " << message.ByteSizeLong()
                          << " bytes does not fit a frame (at most " << velkor::kMaxOutboundBody
                          << "), dropped";
    }
    return frame;
}

void TCPSession::writeVKM(const VelkorMessage& message) {
    if (auto frame = encode(message)) writeFrame(frame);
}

// Adds frame to the queue of unsent ones; false when the session is closed
// or the queue full (the frame is dropped).
bool TCPSession::enqueue(const SharedFrame& frame) {
    VELKOR_LOG(debug) << "Serialized vkm is " << frame.size() - velkor::kLengthPrefixSize
                      << " bytes long";
    if (closed) return false;
    if (nUnsentVKM() >= pacing::maxUnsentPerSession) {
        VELKOR_LOG(error) << "Could not send, too many are unsent: " << nUnsentVKM();
        return false;
    }
    VELKOR_LOG(debug) << "SENDING: " << renderFrame(frame);
    outQueue.push_back(frame);
    return true;
}

void TCPSession::writeFrame(const SharedFrame& frame) {
    if (!enqueue(frame)) return;
    // The write starts once the current handler is done, so that everything
    // it queues (a device delivers its frames in batches) goes out together.
    if (inFlight == 0 && !writeScheduled) {
        writeScheduled = true;
        boost::asio::post(socket.get_executor(), [self = shared_from_this()] {
            self->writeScheduled = false;
            if (!self->closed && self->inFlight == 0 && !self->outQueue.empty()) self->startWrite();
        });
    }
}

// Writes the queued frames straight away, as much as the connection takes
// (its socket does not block): a client that reads keeps the queue short,
// whatever the turns of the program in between. What the connection does
// not take goes out by one gathered asynchronous write of up to
// pacing::framesPerGatheredWrite frames, from the first byte it refused;
// frames stay whole and in order.
void TCPSession::startWrite() {
    while (!outQueue.empty()) {
        const std::size_t count = gather(pacing::framesPerGatheredWrite);
        boost::system::error_code ec;
        const std::size_t written = socket.write_some(writeBuffers, ec);
        if (ec && ec != boost::asio::error::would_block) {
            writeFailed(ec);
            return;
        }
        const std::size_t completed = dropWritten(ec ? 0 : written);
        if (completed < count) {
            inFlight = gather(count - completed);
            boost::asio::async_write(
                socket, std::span<const boost::asio::const_buffer>(writeBuffers),
                [self = shared_from_this()](const boost::system::error_code& writeEc,
                                            std::size_t n) { self->onWrite(writeEc, n); });
            return;
        }
    }
}

// Buffers for the first frames of the queue, at most `most`, the first one
// from where an earlier write stopped in it; returns their number.
std::size_t TCPSession::gather(std::size_t most) {
    const std::size_t count = std::min(outQueue.size(), most);
    writeBuffers.clear();
    for (std::size_t i = 0; i < count; ++i)
        writeBuffers.push_back(boost::asio::buffer(outQueue[i].data(), outQueue[i].size()) +
                               (i == 0 ? frontWritten : 0));
    return count;
}

// Drops the frames that `bytes` more written bytes completed and keeps how far
// the next one got; returns the number of frames completed.
std::size_t TCPSession::dropWritten(std::size_t bytes) {
    std::size_t completed = 0;
    bytes += frontWritten;
    while (!outQueue.empty() && bytes >= outQueue.front().size()) {
        bytes -= outQueue.front().size();
        // Wording kept: log readers match this text.
        VELKOR_LOG(debug) << "Successfully send message (" << outQueue.front().size()
                          << " bytes) to client.";
        outQueue.pop_front();
        ++completed;
    }
    frontWritten = bytes;
    return completed;
}

void TCPSession::onWrite(const boost::system::error_code& ec, std::size_t bytesWritten) {
    if (closed) return;
    if (ec) {
        writeFailed(ec);
        return;
    }
    dropWritten(bytesWritten);
    inFlight = 0;
    if (!outQueue.empty()) startWrite();
}

void TCPSession::writeFailed(const boost::system::error_code& ec) {
    VELKOR_LOG(error) << "Failed to write message to client, terminating session. error: "
                      << ec.message();
    inFlight = 0;
    outQueue.clear();
    kill();
}

void TCPSession::kill() {
    VELKOR_LOG(debug) << "Requesting destruction of session";
    close();
    registry.deleteSession(static_cast<int>(sid));
}

void TCPSession::close() {
    closed = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    // At once, not when the last pending completion lets the object go:
    // frames a vanished client left running would go on driving the bench.
    held = {};
}
