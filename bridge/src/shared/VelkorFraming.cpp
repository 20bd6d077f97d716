#include "VelkorFraming.hpp"

#include <algorithm>
#include <limits>

namespace velkor {

namespace {

// Writes the prefix and the body (whose size ByteSizeLong has just cached)
// to `out`, which has room for both.
void writeFrameTo(const VelkorMessage& message, std::size_t bodySize, uint8_t* out) {
    out[0] = static_cast<uint8_t>(bodySize & 0xFF);
    out[1] = static_cast<uint8_t>(bodySize >> 8);
    message.SerializeWithCachedSizesToArray(out + kLengthPrefixSize);
}

}  // namespace

std::optional<Frame> encodeFrame(const VelkorMessage& message) {
    const std::size_t bodySize = message.ByteSizeLong();
    if (bodySize > kMaxOutboundBody) return std::nullopt;
    Frame frame(kLengthPrefixSize + bodySize);
    writeFrameTo(message, bodySize, frame.data());
    return frame;
}

SharedFrame encodeSharedFrame(const VelkorMessage& message) {
    const std::size_t bodySize = message.ByteSizeLong();
    if (bodySize > kMaxOutboundBody) return {};
    SharedFrame frame(kLengthPrefixSize + bodySize);
    writeFrameTo(message, bodySize, frame.data());
    return frame;
}

bool decodeBody(const uint8_t* body, std::size_t len, VelkorMessage& message) {
    if (len > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    return message.ParseFromArray(body, static_cast<int>(len));
}

FrameReader::FrameReader(std::size_t capacity)
    : buffer(std::max(capacity, kLengthPrefixSize + kMaxOutboundBody)) {}

std::span<uint8_t> FrameReader::room() {
    if (start > 0) {
        std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                  buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.begin());
        end -= start;
        start = 0;
    }
    return std::span<uint8_t>(buffer).subspan(end);
}

void FrameReader::received(std::size_t count) {
    end += std::min(count, buffer.size() - end);
}

bool FrameReader::hasFrame() const {
    return pending() >= kLengthPrefixSize &&
           pending() >= kLengthPrefixSize + bodyLength(buffer.data() + start);
}

std::optional<std::span<const uint8_t>> FrameReader::next() {
    if (!hasFrame()) return std::nullopt;
    const std::size_t size = kLengthPrefixSize + bodyLength(buffer.data() + start);
    const std::span<const uint8_t> frame(buffer.data() + start, size);
    start += size;
    return frame;
}

}  // namespace velkor
