#include "StreamTransport.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <utility>

#include "Pacing.hpp"
#include "VelkorLog.hpp"

StreamTransport::StreamTransport(boost::asio::ip::tcp::socket _socket)
    : socket(std::move(_socket)) {}

StreamTransport::~StreamTransport() {
    boost::system::error_code ignored;
    socket.close(ignored);
}

void StreamTransport::start(std::shared_ptr<Owner> _owner) {
    owner = _owner;
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);  // for the writes straight away
    readMore();
}

void StreamTransport::close() {
    closed = true;
    boost::system::error_code ignored;
    socket.close(ignored);
}

void StreamTransport::fail() {
    if (auto session = owner.lock()) session->transportFailed();
    closed = true;
}

// Reads whatever the client has sent, up to the buffer's end: a client that
// pipelines its requests has many of them handled per read.
void StreamTransport::readMore() {
    if (inStart > 0) {
        std::copy(inBuffer.begin() + static_cast<std::ptrdiff_t>(inStart),
                  inBuffer.begin() + static_cast<std::ptrdiff_t>(inEnd), inBuffer.begin());
        inEnd -= inStart;
        inStart = 0;
    }
    socket.async_read_some(boost::asio::buffer(inBuffer.data() + inEnd, inBuffer.size() - inEnd),
                           [this, session = owner.lock()](const boost::system::error_code& ec,
                                                          std::size_t n) { onRead(ec, n); });
}

void StreamTransport::onRead(const boost::system::error_code& ec, std::size_t bytesRead) {
    if (closed) return;
    if (ec) {
        // Wording kept: log readers match these texts.
        if (inEnd - inStart < velkor::kLengthPrefixSize) {
            VELKOR_LOG(error) << "Failed to read length";
        } else {
            VELKOR_LOG(error) << "Error reading body: " << ec.message();
        }
        fail();
        return;
    }
    inEnd += bytesRead;
    handleBuffered();
}

// Handles the complete messages in the buffer, at most pacing::requestsPerTurn
// of them before the rest is posted: the answers of one turn must not outgrow
// the queue of unsent messages before the session's write has run.
void StreamTransport::handleBuffered() {
    const auto session = owner.lock();
    if (!session) return;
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
            fail();
            return;
        }
        VelkorMessage& message = inbound.fresh();
        if (!velkor::decodeBody(prefix + velkor::kLengthPrefixSize, length, message)) {
            VELKOR_LOG(error) << "Failed to deserialize Protobuf stream";
            fail();
            return;
        }
        inStart += velkor::kLengthPrefixSize + length;
        lengthLogged = false;
        session->handleInbound(message);
        if (closed) return;
    }
    if (hasCompleteMessage()) {
        boost::asio::post(socket.get_executor(), [this, session] {
            if (!closed) handleBuffered();
        });
    } else {
        readMore();
    }
}

bool StreamTransport::hasCompleteMessage() const {
    const std::size_t available = inEnd - inStart;
    if (available < velkor::kLengthPrefixSize) return false;
    const std::size_t length = velkor::bodyLength(inBuffer.data() + inStart);
    return available >= velkor::kLengthPrefixSize + std::min(length, maxInboundBody);
}

// Writes the queued frames straight away, as much as the connection takes
// (its socket does not block): a client that reads keeps the queue short,
// whatever the turns of the program in between. What the connection does
// not take goes out by one gathered asynchronous write of up to
// pacing::framesPerGatheredWrite frames, from the first byte it refused;
// frames stay whole and in order.
void StreamTransport::startWrite() {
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
                [this, session = owner.lock()](const boost::system::error_code& writeEc,
                                               std::size_t n) { onWrite(writeEc, n); });
            return;
        }
    }
}

// Buffers for the first frames of the queue, at most `most`, the first one
// from where an earlier write stopped in it; returns their number.
std::size_t StreamTransport::gather(std::size_t most) {
    const std::size_t count = std::min(outQueue.size(), most);
    writeBuffers.clear();
    for (std::size_t i = 0; i < count; ++i)
        writeBuffers.push_back(boost::asio::buffer(outQueue[i].data(), outQueue[i].size()) +
                               (i == 0 ? frontWritten : 0));
    return count;
}

// Drops the frames that `bytes` more written bytes completed and keeps how far
// the next one got; returns the number of frames completed.
std::size_t StreamTransport::dropWritten(std::size_t bytes) {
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

void StreamTransport::onWrite(const boost::system::error_code& ec, std::size_t bytesWritten) {
    if (closed) return;
    if (ec) {
        writeFailed(ec);
        return;
    }
    dropWritten(bytesWritten);
    inFlight = 0;
    if (!outQueue.empty()) startWrite();
}

void StreamTransport::writeFailed(const boost::system::error_code& ec) {
    VELKOR_LOG(error) << "Failed to write message to client, terminating session. error: "
                      << ec.message();
    inFlight = 0;
    outQueue.clear();
    fail();
}
